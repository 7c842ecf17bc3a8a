// HTTP dates (Retry-After, cookie Expires) and the small exact-text scanner
// they are read with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo::httpdate {

// A cursor over a text: each step consumes exactly what it expects or fails.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    bool lit(std::string_view t);
    bool digits(std::size_t n, int& out);
    // One of names (matched as written); its index in out.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& out) {
        for (std::size_t k = 0; k < N; ++k)
            if (lit(names[k])) {
                out = static_cast<int>(k);
                return true;
            }
        return false;
    }
    bool clock(int& h, int& m, int& sec);  // "hh:mm:ss"
    bool end() const { return i == s.size(); }
};

// Seconds since the Unix epoch of a UTC calendar time; nothing when the
// date or time of day does not exist.
std::optional<std::int64_t> civilSeconds(int year, int month, int day, int h, int m, int s);

enum class Forms {
    // The three forms HTTP allows, as a server must send them: the fixed
    // form in GMT, the obsolete RFC 850 form, the asctime form.
    Strict,
    // As cookies arrive in practice: also UTC for GMT and a four-digit year
    // in the dashed form ("Sun, 06-Nov-1994 08:49:37 GMT").
    Cookie,
};

// Seconds since the Unix epoch, or nothing when the text fits no form.
std::optional<std::int64_t> parse(std::string_view text, Forms forms);

}  // namespace tolvo::httpdate
