// libcurl is opened on first use (see curl_lazy.cpp).
#pragma once

#include <string>

namespace tolvo {

// Whether libcurl could be loaded; why not, when it could not.
bool curlAvailable(std::string* why = nullptr);

}  // namespace tolvo
