// libcurl is opened on first use (see curl_lazy.cpp).
#pragma once

#include "platform/error.h"

namespace tolvo {

// Whether libcurl could be opened and is new enough; a library::LibraryError
// when not.
Status curlLoaded();

// curlLoaded, then curl's global initialisation, made once per process
// whoever asks (the transports before their first handle, the preloading
// thread): the only way the program calls it.
Status curlInitialised();

// Points an easy handle at the trust roots of SSL_CERT_FILE and SSL_CERT_DIR
// when set (libcurl does not read them itself), so HTTPS and wss trust the
// same roots. A refused option fails (a TransportError): other roots than
// those asked for must never be used.
Status setTrustRoots(void* easy);

// Starts opening libcurl on a second thread, for a caller that knows a
// request will follow and has local work to do first (hashing a file). The
// first curl call waits for it to finish; a library that cannot be opened
// is reported there, word for word as when it is opened on first use. Does
// nothing once libcurl is open or being opened.
void preloadCurl();

}  // namespace tolvo
