// Cookies as replies set them: the Set-Cookie header, cookie times, and the
// domain, path and expiry rules the jar keys and keeps cookies by.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::client {

// An instant in UTC with nanoseconds. Not a system_clock time point: those
// end in 2262, and cookies routinely expire in 9999.
struct CookieTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::int32_t nanos = 0;    // 0 to 999999999
    auto operator<=>(const CookieTime&) const = default;
};
CookieTime cookieTime(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with as many fractional digits as needed:
// "2025-01-02T03:04:05Z", "2025-01-02T03:04:05.5Z".
std::string formatCookieTime(CookieTime t);
// RFC 3339 with "Z" or a numeric offset, years 0000 to 9999.
std::optional<CookieTime> parseCookieTime(std::string_view s);
// An Expires value in one of the HTTP date forms: "Sun, 06 Nov 1994 08:49:37
// GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", and the
// original cookie form "Sun, 06-Nov-1994 08:49:37 GMT".
std::optional<CookieTime> parseCookieDate(std::string_view s);

// One cookie as a Set-Cookie header gives it.
struct Cookie {
    std::string Name;
    std::string Value;
    std::string Path;    // as received; empty when absent
    std::string Domain;  // as received; empty when absent
    std::optional<CookieTime> Expires;  // a valid Expires attribute
    // 0: no Max-Age; below 0: delete now (the header said 0 or less);
    // above 0: lifetime in seconds.
    std::int64_t MaxAge = 0;
    bool Secure = false;
    bool HttpOnly = false;
    int SameSite = 0;  // 0 absent, 1 default, 2 Lax, 3 Strict, 4 None

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

// One Set-Cookie header value; nothing when it carries no valid name=value.
// Unknown attributes and attribute values that do not parse are skipped.
std::optional<Cookie> parseSetCookie(std::string_view header);

// A name a cookie may have: an HTTP token.
bool validCookieName(std::string_view s);
// No control characters and valid UTF-8: what curl keeps, and what
// cookies.json and a Netscape line hold exactly.
bool validCookieValue(std::string_view s);

// What a cookie's Max-Age and Expires say at now: Max-Age wins over Expires,
// as in the engine (RFC 6265 section 5.3).
struct CookieLifetime {
    bool expired = false;               // delete any stored cookie
    std::optional<CookieTime> expires;  // absent: kept without limit
};
CookieLifetime cookieLifetime(const Cookie& c, CookieTime now);

// A request URL as the cookie rules see it.
struct CookieURL {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower-cased, without port or brackets
    std::string path;    // as written, "/" when none
    std::string stored;  // scheme://host[:port]/path, no credentials, query or fragment
};

// url as an absolute http(s) URL with a host; an error for anything else.
Result<CookieURL> parseCookieURL(std::string_view url);

// RFC 6265 section 5.1.4.
std::string defaultCookiePath(std::string_view path);

// Whether host is an IP address rather than a name.
bool isIPHost(std::string_view host);

// The Domain attribute as the jar compares it: lower case, without one
// leading dot.
std::string cookieDomain(std::string_view domain);

// Whether a reply from host may set a cookie with this Domain attribute:
// the host itself, or a parent domain of a host name (never of an address).
// Refused cookies are refused by curl too, so they are not kept either.
bool domainAllowed(std::string_view host, std::string_view domainAttr);

// scheme, host, domain, path and name joined by tabs.
std::string cookieKey(const CookieURL& u, const Cookie& c);

}  // namespace tolvo::client
