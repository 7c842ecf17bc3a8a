// libcurl is opened on first use (see curl_lazy.cpp).
#pragma once

#include "platform/error.h"

namespace tolvo {

// Whether libcurl could be opened and is new enough; a library::LibraryError
// when not.
Status curlLoaded();

}  // namespace tolvo
