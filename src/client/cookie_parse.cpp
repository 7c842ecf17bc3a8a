/*
 * Converts cookie times between system_clock, RFC 3339 text and a seconds-plus-nanoseconds pair,
 * parses Netscape cookie-file lines into EngineCookie, and builds the identity and key strings
 * that the engine and the jar tell cookies apart by. Times are plain seconds since 1970, so years
 * up to 9999 fit where a time point would not. URL, path and domain rules (parseCookieURL,
 * defaultCookiePath, isIPHost, domainAllowed) decide where a cookie may come from and what host it
 * is filed under, and cookieKey joins a parsed URL with an engine cookie into the jar's key.
 */
#include "client/cookie_parse.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/httpdate.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::client {

using std::chrono::system_clock;

namespace {

// 9999-12-31T23:59:59Z: the last second RFC 3339 can write.
constexpr std::int64_t kMaxSeconds = 253402300799;
// 0000-01-01T00:00:00Z.
constexpr std::int64_t kMinSeconds = -62167219200;

// --- times ----------------------------------------------------------------

std::optional<CookieTime> civilTime(int y, int mo, int d, int h, int mi, int s) {
    auto secs = httpdate::civilSeconds(y, mo, d, h, mi, s);
    if (!secs) return std::nullopt;
    return CookieTime{*secs, 0};
}

using httpdate::Scanner;

}  // namespace

CookieTime cookieTime(system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floor division keeps nanos in [0, 1e9): ns = -1 gives secs 0 and rem -1, adjusted to secs -1
    // and rem 999999999.
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return CookieTime{secs, static_cast<std::int32_t>(rem)};
}

std::string formatCookieTime(CookieTime t) {
    using namespace std::chrono;
    // The same floor split by day: seconds -1 becomes days -1 and secs 86399, written as
    // 1969-12-31T23:59:59Z.
    std::int64_t days = t.seconds / 86400;
    std::int64_t secs = t.seconds % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  secs / 3600, secs / 60 % 60, secs % 60);
    // Trailing zeros are dropped, so nanos 500000000 is written ".5". A whole second gets no
    // fraction at all.
    if (t.nanos > 0) {
        std::string frac = fmt::format("{:09}", t.nanos);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

std::optional<CookieTime> parseCookieTime(std::string_view s) {
    Scanner p{s};
    int y, mo, d, h, mi, sec;
    if (!(p.digits(4, y) && p.lit("-") && p.digits(2, mo) && p.lit("-") && p.digits(2, d) && p.lit("T") &&
          p.clock(h, mi, sec)))
        return std::nullopt;
    std::int32_t nanos = 0;
    if (p.lit(".")) {
        int digits = 0;
        // Only the first nine digits count and later ones are truncated. Fewer are scaled up, so
        // ".25" gives 250000000.
        while (p.i < s.size() && s[p.i] >= '0' && s[p.i] <= '9') {
            if (digits < 9) nanos = nanos * 10 + (s[p.i] - '0');
            ++digits;
            ++p.i;
        }
        if (digits == 0) return std::nullopt;
        for (int k = digits; k < 9; ++k) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (!p.lit("Z")) {
        int sign = p.lit("+") ? 1 : p.lit("-") ? -1 : 0;
        int oh, om;
        if (sign == 0 || !(p.digits(2, oh) && p.lit(":") && p.digits(2, om)) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted further down to reach UTC: "+01:00" gives 3600, so 10:00+01:00
        // becomes 09:00Z.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!p.end()) return std::nullopt;
    auto t = civilTime(y, mo, d, h, mi, sec);
    if (!t) return std::nullopt;
    t->seconds -= offset;
    t->nanos = nanos;
    // The range check comes after the offset, so a time at the year-0000 or year-9999 edge can be
    // shifted out of range and be refused.
    if (t->seconds < kMinSeconds || t->seconds > kMaxSeconds) return std::nullopt;
    return t;
}

std::optional<EngineCookie> parseEngineCookie(std::string_view line) {
    EngineCookie c;
    if (line.starts_with("#HttpOnly_")) {
        c.httpOnly = true;
        // "#HttpOnly_" is 10 characters long.
        line.remove_prefix(10);
    }
    std::string_view f[7];
    for (int i = 0; i < 6; ++i) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        f[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    f[6] = line;
    // Exactly seven fields are allowed; a tab inside the value makes the line invalid.
    if (f[6].find('\t') != std::string_view::npos) return std::nullopt;
    std::string_view domain = f[0];
    if (domain.starts_with(".")) domain.remove_prefix(1);
    c.domain = std::string(domain);
    c.subdomains = f[1] == "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    // The whole fifth field must parse as a decimal integer. Trailing text is refused.
    auto [end, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), c.expires);
    if (ec != std::errc() || end != f[4].data() + f[4].size()) return std::nullopt;
    c.name = std::string(f[5]);
    c.value = std::string(f[6]);
    if (c.domain.empty() || c.name.empty()) return std::nullopt;
    return c;
}

std::string enginePath(std::string_view path) {
    // "\"/a/b/\"" becomes "/a/b", "" and "x" become "/", and "/" stays "/".
    if (path.starts_with("\"")) path.remove_prefix(1);
    if (path.ends_with("\"")) path.remove_suffix(1);
    if (!path.starts_with("/")) return "/";
    if (path.size() > 1 && path.ends_with("/")) path.remove_suffix(1);
    return std::string(path);
}

std::string engineIdentity(const EngineCookie& c) {
    // Fields are tab-separated, with "*" marking subdomain cookies. The normalized path makes
    // "/a/" and "/a" the same identity.
    return text::toLower(c.domain) + (c.subdomains ? "\t*\t" : "\t\t") + enginePath(c.path) + "\t" + c.name;
}

bool validCookieValue(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) return false;
        // For bytes from 0x80 up, a zero sequence length marks invalid UTF-8.
        size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Result<CookieURL> parseCookieURL(std::string_view url) {
    // Slashes as written: a key names the host the URL spelled out.
    TRY_ASSIGN(auto u, url::parse(url, {.exactSlashes = true}));
    if (u.scheme != "http" && u.scheme != "https") return fail("not an http(s) URL");
    if (u.host.empty()) return fail("no host");
    CookieURL c;
    c.scheme = u.scheme;
    // A zone ID stays in the host, joined by an encoded "%", so addresses that differ only by zone
    // are keyed apart.
    c.host = text::toLower(u.zoneID.empty() ? u.host : u.host + "%25" + u.zoneID);
    c.path = u.path;
    // Credentials in a URL are a secret: never kept, never keyed.
    u.user.reset();
    u.password.reset();
    // The query is cleared so that the stored URL and keys do not vary with it.
    u.query.clear();
    c.stored = url::format(u);
    return c;
}

std::string defaultCookiePath(std::string_view path) {
    // "/a/b" gives "/a", "/a" gives "/", and an empty or relative path gives "/".
    if (path.empty() || path.front() != '/') return "/";
    auto last = path.rfind('/');
    if (last == 0) return "/";
    return std::string(path.substr(0, last));
}

bool isIPHost(std::string_view host) {
    // Any colon is taken as an IPv6 literal.
    if (host.find(':') != std::string_view::npos) return true;
    int parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

std::string cookieDomain(std::string_view domain) {
    if (domain.starts_with(".")) domain.remove_prefix(1);
    return text::toLower(domain);
}

bool domainAllowed(std::string_view host, std::string_view domainAttr) {
    std::string d = cookieDomain(domainAttr);
    // An empty Domain attribute, or one ending in a dot, is refused.
    if (d.empty() || d.back() == '.') return false;
    if (d == host) return true;
    if (isIPHost(host)) return false;
    // Host "api.example.com" accepts "example.com". Host "badexample.com" does not, because the
    // character before the match must be a dot.
    return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

std::string cookieKey(const CookieURL& u, const EngineCookie& c) {
    // Scheme and origin host are part of the key, so the same cookie set by two hosts is stored as
    // two entries.
    return u.scheme + "\t" + u.host + "\t" + text::toLower(c.domain) + "\t" + enginePath(c.path) + "\t" + c.name;
}

}  // namespace tolvo::client
