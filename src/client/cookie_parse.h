// Cookies as the HTTP engine holds them (Netscape cookie-file lines), cookie
// times, and the domain and path rules the jar keys and keeps cookies by.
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

// One cookie as curl's engine holds it: a line of a Netscape cookie file,
// as CURLINFO_COOKIELIST reports it and CURLOPT_COOKIELIST takes it.
struct EngineCookie {
    std::string domain;       // without the leading dot, case as received
    bool subdomains = false;  // a Domain attribute made it cover subdomains
    std::string path;         // as the engine keeps it ("/v0/" by default)
    bool secure = false;
    bool httpOnly = false;
    std::int64_t expires = 0;  // seconds since 1970; 0 for a session cookie
    std::string name;
    std::string value;

    friend bool operator==(const EngineCookie&, const EngineCookie&) = default;
};

// One Netscape cookie-file line; nothing when it is not seven tab-separated
// fields with a domain, a name and a numeric expiry.
std::optional<EngineCookie> parseEngineCookie(std::string_view line);

// The path the engine matches by: quotes around it dropped, "/" when it does
// not begin with "/", one trailing "/" dropped.
std::string enginePath(std::string_view path);

// What the engine tells cookies apart by: domain (lower case), whether it
// covers subdomains, matching path and name.
std::string engineIdentity(const EngineCookie& c);

// No control characters and valid UTF-8: what a Netscape line and
// cookies.json both hold exactly.
bool validCookieValue(std::string_view s);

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

// Scheme and host of the URL the cookie came from, then the cookie's domain
// (lower case), matching path and name, joined by tabs.
std::string cookieKey(const CookieURL& u, const EngineCookie& c);

}  // namespace tolvo::client
