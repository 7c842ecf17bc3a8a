// Small text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::text {

// A double-quoted string with escapes, as "%q" prints it: quotes and
// backslashes escaped, control characters and invalid UTF-8 bytes as \xNN,
// \a \b \f \n \r \t \v in their short forms.
std::string quote(std::string_view s);

// Text from the service made safe to show on a terminal, where escape
// sequences could retitle the window, clear the screen or hide text: C0
// controls, DEL and invalid UTF-8 bytes become \xNN, C1 controls (U+0080 to
// U+009F) \u00NN. With keepLines, tab and line feed stay as they are (for
// fields that may span lines); without, they are escaped too. Backslashes
// are left alone: the aim is a harmless display, not a reversible one.
std::string visible(std::string_view s, bool keepLines = false);

// Pads s on the right with spaces to width code points; never truncates.
std::string padRight(std::string_view s, std::size_t width);

// Number of code points (invalid bytes count one each).
std::size_t codePoints(std::string_view s);

// s without the bytes from chars at either end.
std::string_view trim(std::string_view s, std::string_view chars);
// The white space trimSpace removes.
inline constexpr std::string_view kSpaceChars = " \t\n\r\v\f";
// trim(s, kSpaceChars) as a string.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace tolvo::text
