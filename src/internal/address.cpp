#include "internal/address.h"

#include <algorithm>
#include <limits>

#include "platform/text.h"

namespace tolvo::internal {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Upper case as a Unicode-aware conversion gives it, for the only characters
// where that matters here: ASCII letters, and the two non-ASCII letters
// whose capitals are ASCII (dotless i -> I, long s -> S). Every other
// character stays as it is and fails the match anyway.
std::string toUpperForMatch(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
            out += 'I';  // U+0131
            ++i;
        } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
            out += 'S';  // U+017F
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

Result<CellRef> parseRef(std::string_view ref) {
    std::string bare;
    bare.reserve(ref.size());
    for (char c : ref)
        if (c != '$') bare += c;
    const std::string up = toUpperForMatch(bare);
    auto invalid = [&] { return fail("invalid cell reference " + text::quote(bare)); };

    std::size_t i = 0;
    CellRef out;
    while (i < up.size() && isUpper(up[i])) {
        const std::int64_t digit = up[i] - 'A' + 1;
        // Numbers past the 64-bit range would wrap into nonsense; refuse them.
        if (out.col > (kMax - digit) / 26) return invalid();
        out.col = out.col * 26 + digit;
        ++i;
    }
    if (i == 0 || i == up.size()) return invalid();
    for (; i < up.size(); ++i) {
        if (!isDigit(up[i])) return invalid();
        const std::int64_t digit = up[i] - '0';
        if (out.row > (kMax - digit) / 10) return invalid();
        out.row = out.row * 10 + digit;
    }
    return out;
}

Result<CellRange> ParseRange(std::string_view address) {
    const std::size_t bang = address.find('!');
    if (bang == std::string_view::npos)
        return fail("address must include sheet name (e.g. Sheet1!A1:B2), got " + text::quote(address));

    std::string_view sheet = address.substr(0, bang);
    while (!sheet.empty() && sheet.front() == '\'') sheet.remove_prefix(1);
    while (!sheet.empty() && sheet.back() == '\'') sheet.remove_suffix(1);

    const std::string_view refs = address.substr(bang + 1);
    const std::size_t colon = refs.find(':');
    const std::string_view startText = refs.substr(0, colon);
    const std::string_view endText = colon == std::string_view::npos ? startText : refs.substr(colon + 1);

    // Whole messages, not context phrases: a phrase's "%w" is a directive,
    // and the quoted text is the user's.
    auto start = parseRef(startText);
    if (!start) return fail("invalid start of range " + text::quote(startText) + ": " + start.error().text());
    auto end = parseRef(endText);
    if (!end) return fail("invalid end of range " + text::quote(endText) + ": " + end.error().text());

    CellRange r;
    r.sheet = std::string(sheet);
    r.startRow = std::min(start->row, end->row);
    r.endRow = std::max(start->row, end->row);
    r.startCol = std::min(start->col, end->col);
    r.endCol = std::max(start->col, end->col);
    return r;
}

std::string FormatAddress(std::string_view sheet, std::int64_t startRow, std::int64_t startCol, std::int64_t endRow,
                          std::int64_t endCol) {
    auto letters = [](std::int64_t n) {
        std::string s;
        while (n > 0) {
            const std::int64_t q = (n - 1) / 26;
            s.insert(s.begin(), static_cast<char>('A' + (n - 26 * q - 1)));
            n = q;
        }
        return s;
    };
    const std::string start = letters(startCol) + std::to_string(startRow);
    const std::string end = letters(endCol) + std::to_string(endRow);
    std::string out(sheet);
    out += '!';
    out += start;
    if (end != start) {
        out += ':';
        out += end;
    }
    return out;
}

}  // namespace tolvo::internal
