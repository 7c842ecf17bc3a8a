// The reading of one reply header line, apart from the curl header
// callback that uses it (only curl can drive the callback) so that a fuzz
// target can feed it arbitrary lines.
#pragma once

#include <string_view>

namespace tolvo {

// One line of a reply's header block as the header callback reads it, line
// end removed.
struct HeaderLine {
    enum class Kind { StatusLine, End, Field, Other };
    Kind kind = Kind::Other;
    int status = 0;          // StatusLine: the code's first digits (at most three), 0 when none
    std::string_view name;   // Field: the text before the first colon, as sent
    std::string_view value;  // Field: the rest, white space at both ends removed
};
HeaderLine readHeaderLine(std::string_view raw);

}  // namespace tolvo
