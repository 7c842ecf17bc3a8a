// Reading JSON with nlohmann: the one place its error texts are tidied.
#pragma once

#include <exception>
#include <string>

namespace tolvo::json {

// The parser's message without its "[json.exception.<kind>.<n>] " tag and
// without the "; last read: '...'" tail: the text being read may hold a
// token or key, and an error text must never quote it.
std::string decodeErrorMessage(const std::exception& e);

}  // namespace tolvo::json
