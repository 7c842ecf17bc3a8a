// The one JSON writer for every document the program prints. Other clients of
// the service compare our output byte for byte, so the layout, escaping and
// number forms here are fixed: two-space indentation, ": " after keys,
// `{}`/`[]` for empty containers, one newline after the document; <, >, &,
// U+2028 and U+2029 escaped; one \ufffd per invalid UTF-8 byte; doubles in
// shortest round-trip form.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::json {

// Indented output refuses nesting deeper than this many levels: indentation
// grows with the square of the depth (a 20 KB reply nested 10000 deep would
// print 200 MB), and value trees are walked recursively. Compact output
// takes raw text as deep as the reader does.
inline constexpr std::size_t kMaxIndentDepth = 1000;

// How code points U+0080 to U+009F (C1 controls) are written in strings: as
// they are, as JSON allows and the other clients do, or escaped (\u009b) for
// text meant for a terminal, which may take them as control sequences.
enum class C1Controls { AsIs, Escaped };

// Writes v as one indented JSON document followed by a newline. Nothing is
// written when v cannot be encoded (NaN or an infinity, invalid raw text,
// nesting too deep). A large document goes out in chunks as it is made.
Status jsonPrintTo(std::ostream& out, const Value& v, C1Controls c1 = C1Controls::AsIs);
// The bytes jsonPrintTo would write.
Result<std::string> jsonString(const Value& v);
// One line with no insignificant whitespace and no newline, for streams of
// one document per line. Same escaping and number rules.
Result<std::string> jsonCompactString(const Value& v);

}  // namespace tolvo::json
