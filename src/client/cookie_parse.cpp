#include "client/cookie_parse.h"

#include <charconv>
#include <vector>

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

// The white space trimmed around cookie names, values and attributes.
constexpr std::string_view kWSP = " \t\r\n";

// --- times ----------------------------------------------------------------

std::optional<CookieTime> civilTime(int y, int mo, int d, int h, int mi, int s) {
    auto secs = httpdate::civilSeconds(y, mo, d, h, mi, s);
    if (!secs) return std::nullopt;
    return CookieTime{*secs, 0};
}

using httpdate::Scanner;

CookieTime addSeconds(CookieTime t, std::int64_t secs) {
    if (secs > kMaxSeconds - t.seconds) return CookieTime{kMaxSeconds, 0};
    return CookieTime{t.seconds + secs, t.nanos};
}

// --- Set-Cookie -------------------------------------------------------------

bool isTokenChar(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::optional<std::int64_t> parseMaxAge(std::string_view v) {
    std::string_view digits = v;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) return std::nullopt;
    if (n != 0 && digits.front() == '0') return std::nullopt;
    if (negative || n == 0) return -1;
    return n;
}

}  // namespace

CookieTime cookieTime(system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!p.end()) return std::nullopt;
    auto t = civilTime(y, mo, d, h, mi, sec);
    if (!t) return std::nullopt;
    t->seconds -= offset;
    t->nanos = nanos;
    if (t->seconds < kMinSeconds || t->seconds > kMaxSeconds) return std::nullopt;
    return t;
}

std::optional<CookieTime> parseCookieDate(std::string_view v) {
    auto secs = httpdate::parse(v, httpdate::Forms::Cookie);
    if (!secs) return std::nullopt;
    return CookieTime{*secs, 0};
}

bool validCookieName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

bool validCookieValue(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) return false;
        size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<Cookie> parseSetCookie(std::string_view header) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t semi = header.find(';', start);
        parts.push_back(header.substr(start, semi == std::string_view::npos ? header.npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    size_t eq = parts[0].find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = text::trim(parts[0].substr(0, eq), kWSP);
    // Quotes stay part of the value, as the engine keeps them (RFC 6265).
    std::string_view value = text::trim(parts[0].substr(eq + 1), kWSP);
    if (!validCookieName(name) || !validCookieValue(value)) return std::nullopt;
    Cookie c;
    c.Name = std::string(name);
    c.Value = std::string(value);

    for (size_t k = 1; k < parts.size(); ++k) {
        std::string_view av = parts[k];
        size_t aeq = av.find('=');
        std::string attr = text::toLower(text::trim(av.substr(0, aeq), kWSP));
        std::string_view val = aeq == std::string_view::npos ? std::string_view{} : text::trim(av.substr(aeq + 1), kWSP);
        if (attr.empty() || !validCookieValue(val)) continue;
        if (attr == "secure") {
            c.Secure = true;
        } else if (attr == "httponly") {
            c.HttpOnly = true;
        } else if (attr == "domain") {
            c.Domain = std::string(val);
        } else if (attr == "path") {
            c.Path = std::string(val);
        } else if (attr == "max-age") {
            if (auto n = parseMaxAge(val)) c.MaxAge = *n;
        } else if (attr == "expires") {
            // A date that does not parse cancels any earlier one.
            c.Expires = parseCookieDate(val);
        } else if (attr == "samesite") {
            std::string mode = text::toLower(val);
            c.SameSite = mode == "lax" ? 2 : mode == "strict" ? 3 : mode == "none" ? 4 : 1;
        }
    }
    return c;
}

CookieLifetime cookieLifetime(const Cookie& c, CookieTime now) {
    if (c.MaxAge < 0) return {.expired = true};
    if (c.MaxAge > 0) return {.expires = addSeconds(now, c.MaxAge)};
    if (c.Expires && *c.Expires <= now) return {.expired = true};
    return {.expires = c.Expires};
}

Result<CookieURL> parseCookieURL(std::string_view url) {
    // Slashes as written: a key names the host the URL spelled out.
    TRY_ASSIGN(auto u, url::parse(url, {.exactSlashes = true}));
    if (u.scheme != "http" && u.scheme != "https") return fail("not an http(s) URL");
    if (u.host.empty()) return fail("no host");
    CookieURL c;
    c.scheme = u.scheme;
    c.host = text::toLower(u.zoneID.empty() ? u.host : u.host + "%25" + u.zoneID);
    c.path = u.path;
    // Credentials in a URL are a secret: never kept, never keyed.
    u.user.reset();
    u.password.reset();
    u.query.clear();
    c.stored = url::format(u);
    return c;
}

std::string defaultCookiePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return "/";
    auto last = path.rfind('/');
    if (last == 0) return "/";
    return std::string(path.substr(0, last));
}

bool isIPHost(std::string_view host) {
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
    if (d.empty() || d.back() == '.') return false;
    if (d == host) return true;
    if (isIPHost(host)) return false;
    return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

std::string cookieKey(const CookieURL& u, const Cookie& c) {
    std::string domain = c.Domain.empty() ? u.host : cookieDomain(c.Domain);
    std::string path = c.Path.empty() ? defaultCookiePath(u.path) : c.Path;
    return u.scheme + "\t" + u.host + "\t" + domain + "\t" + path + "\t" + c.Name;
}

}  // namespace tolvo::client
