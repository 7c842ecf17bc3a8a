// The persistent cookie jar: the cookies the document service sets, kept in
// cookies.json so later runs send them again. curl's engine on the client's
// transport is the live jar (matching and sending); this file keeps the
// write-through copy and seeds the engine from it at start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cookie_file.h"
#include "client/cookie_parse.h"
#include "platform/http.h"

namespace tolvo::client {

// scheme, host, domain, path and name joined by tabs; nothing when url is
// not an absolute http(s) URL with a host.
std::optional<std::string> persistentCookieKey(std::string_view url, const Cookie& c);

// The entry as a line of a Netscape cookie file ("#HttpOnly_" prefix,
// include-subdomains flag from the Domain attribute, expiry 0 for a session
// cookie); nothing when the entry cannot be one, including a Domain the URL's
// host could not have set.
std::optional<std::string> netscapeCookieLine(const persistentCookieEntry& e);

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

    // The stored cookies.
    persistentCookieJarData data();

private:
    void load();
    // Drops loaded entries the engine could not take. Deferred from load to
    // first use: reading their URLs loads libcurl, which a command that
    // fails before its first request should not pay for.
    void keepUsable();
    void save();
    std::chrono::system_clock::time_point nowTime() const;

    mutable std::mutex mu_;
    std::string path_;
    persistentCookieJarData data_;
    bool unchecked_ = false;  // loaded entries not yet through keepUsable
    std::function<std::chrono::system_clock::time_point()> now_;
};

// A jar over path, loaded. Never fails.
std::shared_ptr<PersistentCookieJar> NewPersistentCookieJar(
    std::string path, std::function<std::chrono::system_clock::time_point()> now = {});

// The jar for cookies.json in the configuration folder, or null when that
// folder cannot be determined: the client then works without cookies.
std::shared_ptr<PersistentCookieJar> newDefaultPersistentCookieJar();

}  // namespace tolvo::client
