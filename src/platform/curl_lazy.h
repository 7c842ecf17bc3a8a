// libcurl is opened on first use (see curl_lazy.cpp).
#pragma once

#include "platform/error.h"

namespace tolvo {

// Whether libcurl could be opened and is new enough; a library::LibraryError
// when not.
Status curlLoaded();

// Starts opening libcurl on a second thread, for a caller that knows a
// request will follow and has local work to do first (hashing a file). The
// first curl call waits for it to finish; a library that cannot be opened
// is reported there, word for word as when it is opened on first use. Does
// nothing once libcurl is open or being opened.
void preloadCurl();

}  // namespace tolvo
