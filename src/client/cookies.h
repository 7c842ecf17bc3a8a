// The persistent cookie jar: the cookies the document service sets, kept in
// cookies.json so later runs send them again. curl's engine on the client's
// transport is the live jar (matching and sending); this file keeps the
// write-through copy and seeds the engine from it at start.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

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

// The stored form (cookies.json).
struct persistentCookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<CookieTime> expires;  // absent: kept without limit
    bool secure = false;
    bool http_only = false;
    int same_site = 0;

    friend bool operator==(const persistentCookie&, const persistentCookie&) = default;
};

struct persistentCookieEntry {
    std::string url;  // the request URL without query and fragment, path "/" when it had none
    persistentCookie cookie;

    friend bool operator==(const persistentCookieEntry&, const persistentCookieEntry&) = default;
};

struct persistentCookieJarData {
    int v = 1;
    std::map<std::string, persistentCookieEntry> cookies;  // by persistentCookieKey
};

// scheme, host, domain, path and name joined by tabs; nothing when url is
// not an absolute http(s) URL with a host.
std::optional<std::string> persistentCookieKey(std::string_view url, const Cookie& c);

// The entry as a line of a Netscape cookie file ("#HttpOnly_" prefix,
// include-subdomains flag from the Domain attribute, expiry 0 for a session
// cookie); nothing when the entry cannot be one, including a Domain the URL's
// host could not have set.
std::optional<std::string> netscapeCookieLine(const persistentCookieEntry& e);

// cookies.json bytes for data: two-space indentation, final newline.
std::string encodeCookieJarData(const persistentCookieJarData& data);

// The write-through jar. Never reports an error: a missing, unreadable or
// foreign file gives an empty jar, and a failed save keeps the old file.
class PersistentCookieJar final : public CookieHook {
public:
    // Reads path (empty: memory only). now defaults to the system clock.
    PersistentCookieJar(std::string path, std::function<std::chrono::system_clock::time_point()> now = {});

    // Records what one reply set for url: cookies whose Domain the URL's host
    // may set replace their entry, deletions and expired ones remove it; the
    // file is rewritten when any named cookie was seen.
    void SetCookies(std::string_view url, const std::vector<Cookie>& cookies);

    // The stored cookies still alive, as Netscape cookie-file lines for the
    // transport's engine.
    std::vector<std::string> savedCookieLines() override;
    // Parses the Set-Cookie values of one reply and hands them to SetCookies.
    void onSetCookies(const std::string& url, const std::vector<std::string>& values) override;

    persistentCookieJarData data() const;

private:
    void load();
    void save();
    std::chrono::system_clock::time_point nowTime() const;

    mutable std::mutex mu_;
    std::string path_;
    persistentCookieJarData data_;
    std::function<std::chrono::system_clock::time_point()> now_;
};

// A jar over path, loaded. Never fails.
std::shared_ptr<PersistentCookieJar> NewPersistentCookieJar(
    std::string path, std::function<std::chrono::system_clock::time_point()> now = {});

// The jar for cookies.json in the configuration folder, or null when that
// folder cannot be determined: the client then works without cookies.
std::shared_ptr<PersistentCookieJar> newDefaultPersistentCookieJar();

}  // namespace tolvo::client
