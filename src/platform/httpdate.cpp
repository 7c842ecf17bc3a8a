/*
 * Reads the three HTTP date forms into seconds since the Unix epoch. parse tries the fixed form,
 * then the RFC 850 form, then the asctime form, each with a fresh Scanner that must consume the
 * whole text; the first form that matches gives the result. Every form ends in civilSeconds, which
 * rejects dates and times of day that do not exist. Forms::Cookie widens only the fixed form
 * (dashes, four-digit year, UTC); the RFC 850 form takes UTC in either mode.
 */
#include "platform/httpdate.h"

#include <chrono>

namespace tolvo::httpdate {

namespace {

// Indexed from Sunday. The weekday a form names is read only to get past it: the date alone
// decides the result.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Indices run from 0, so every form passes mon + 1 to civilSeconds.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone must be the last thing in the text: "GMT " or "GMTX" fails on p.end().
bool zone(Scanner& p, Forms forms) {
    return (p.lit("GMT") || (forms == Forms::Cookie && p.lit("UTC"))) && p.end();
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (and, for cookies, "Sun, 06-Nov-1994 ...").
std::optional<std::int64_t> fixdate(std::string_view v, Forms forms) {
    Scanner p{v};
    int wd, day, mon, year, h, m, s;
    if (!(p.name(kDays, wd) && p.lit(", ") && p.digits(2, day))) return std::nullopt;
    // The byte after the day picks the separator, and the same one must follow the month: "06-Nov
    // 1994" fails.
    bool dashed = forms == Forms::Cookie && p.lit("-");
    if (!((dashed || p.lit(" ")) && p.name(kMonths, mon) && p.lit(dashed ? "-" : " ") && p.digits(4, year) &&
          p.lit(" ") && p.clock(h, m, s) && p.lit(" ") && zone(p, forms)))
        return std::nullopt;
    return civilSeconds(year, mon + 1, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the zone is always GMT in HTTP, and UTC
// means the same.
std::optional<std::int64_t> rfc850(std::string_view v) {
    Scanner p{v};
    int wd, day, mon, yy, h, m, s;
    if (!(p.name(kLongDays, wd) && p.lit(", ") && p.digits(2, day) && p.lit("-") && p.name(kMonths, mon) &&
          p.lit("-") && p.digits(2, yy) && p.lit(" ") && p.clock(h, m, s) && p.lit(" ") && zone(p, Forms::Cookie)))
        return std::nullopt;
    // Two-digit years are windowed: 69..99 become 1969..1999 and 00..68 become 2000..2068, so "94"
    // is 1994 and "30" is 2030.
    return civilSeconds(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"; the day is space-padded, and "Nov 6" is taken too.
std::optional<std::int64_t> asctime(std::string_view v) {
    Scanner p{v};
    int wd, day, mon, year, h, m, s;
    if (!(p.name(kDays, wd) && p.lit(" ") && p.name(kMonths, mon) && p.lit(" "))) return std::nullopt;
    // A second space means a padded one-digit day ("Nov  6"); otherwise two digits are tried, then
    // one ("Nov 06", "Nov 6"). A failed digits call does not move the cursor, so the second try
    // starts at the same byte.
    bool ok = p.lit(" ") ? p.digits(1, day) : (p.digits(2, day) || p.digits(1, day));
    if (!(ok && p.lit(" ") && p.clock(h, m, s) && p.lit(" ") && p.digits(4, year) && p.end())) return std::nullopt;
    return civilSeconds(year, mon + 1, day, h, m, s);
}

}  // namespace

// substr clamps at the text's end, so a tail shorter than t simply mismatches; the cursor moves
// only on a match.
bool Scanner::lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
}

// Exactly n ASCII digits, or nothing consumed.
bool Scanner::digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
}

bool Scanner::clock(int& h, int& m, int& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
}

// ymd.ok() rejects days such as Feb 30 and months outside 1..12; a 60th second fails too. Example:
// 1994-11-06 08:49:37 is 9075 days, 784080000 s, plus 31777 s, giving 784111777.
std::optional<std::int64_t> civilSeconds(int year, int month, int day, int h, int m, int s) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
    return std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + m * 60 + s;
}

// The forms start differently ("Sun," against "Sunday," against "Sun "), so at most one of them
// can match a given text.
std::optional<std::int64_t> parse(std::string_view text, Forms forms) {
    if (auto t = fixdate(text, forms)) return t;
    if (auto t = rfc850(text)) return t;
    return asctime(text);
}

}  // namespace tolvo::httpdate
