// The one JSON writer for every document the program prints. Other clients of
// the service compare our output byte for byte, so the layout, escaping and
// number forms here are fixed: two-space indentation, ": " after keys,
// `{}`/`[]` for empty containers, one newline after the document; <, >, &,
// U+2028 and U+2029 escaped; one \ufffd per invalid UTF-8 byte; doubles in
// shortest round-trip form.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::json {

// Writes v as one indented JSON document followed by a newline. Nothing is
// written when v cannot be encoded (NaN or an infinity, invalid raw text).
Status jsonPrintTo(std::ostream& out, const Value& v);
// The bytes jsonPrintTo would write.
Result<std::string> jsonString(const Value& v);
// One line with no insignificant whitespace and no newline, for streams of
// one document per line. Same escaping and number rules.
Result<std::string> jsonCompactString(const Value& v);

}  // namespace tolvo::json
