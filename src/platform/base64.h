// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::base64 {

std::string encode(std::string_view bytes);

// Accepts only the canonical encoding: padding required, no white space or
// line breaks, and the unused low bits of the last character zero. Workbook
// bytes returned by the service are written over the user's file, so any
// doubt about the text must fail rather than yield different bytes.
// Errors read "illegal base64 data at input byte N".
Result<std::string> decode(std::string_view text);

}  // namespace tolvo::base64
