// The persistent cookie jar: the cookies the document service sets, kept in
// cookies.json so later runs send them again. curl's engine on the client's
// transport is the live jar (matching and sending); this file keeps the
// write-through copy and seeds the engine from it at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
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
std::optional<std::string> persistentCookieKey(std::string_view url, const EngineCookie& c);

// Bounds on what is kept across runs. The engine sends at most 150 cookies
// in one request, so more could never all come back. One cookie: the
// largest the engine takes (name and value of 4096 bytes together) with its
// domain, path and URL. All together: keeps cookies.json small. A cookie
// beyond a bound lives in the engine for this run only.
inline constexpr std::size_t kMaxPersistedCookies = 150;
inline constexpr std::size_t kMaxPersistedCookieBytes = 8 * 1024;
inline constexpr std::size_t kMaxPersistedJarBytes = 64 * 1024;

// The entry as a line of a Netscape cookie file ("#HttpOnly_" prefix,
// include-subdomains flag from the Domain attribute, the URL's default path
// when it has none, expiry 0 for a session cookie); nothing when the entry
// cannot be one, including a Domain the URL's host could not have set.
std::optional<std::string> netscapeCookieLine(const PersistentCookieEntry& e);

// The write-through jar. What it keeps is what curl's engine holds, as the
// engine reports it, so a later run gets back exactly the cookies (and
// expiries) this one had. Never reports an error: a missing, unreadable or
// foreign file gives an empty jar, and a failed save keeps the old file.
class PersistentCookieJar final : public CookieHook {
public:
    // Reads path (empty: memory only). now defaults to the system clock.
    PersistentCookieJar(std::string path, std::function<std::chrono::system_clock::time_point()> now = {});

    // The stored cookies still alive, as Netscape cookie-file lines for the
    // transport's engine.
    std::vector<std::string> savedCookieLines() override;
    // Keeps only the stored cookies the engine took.
    void onSeeded(const std::vector<std::string>& engineLines) override;
    // A cookie new or changed since the last report replaces the entries of
    // that cookie, keyed by url; one the engine no longer holds (deleted or
    // expired) takes its entries along. The file is rewritten when any entry
    // changed.
    void onEngineCookies(const std::string& url, const std::vector<std::string>& engineLines) override;

    // The stored cookies.
    PersistentCookieJarData data();

private:
    void load();
    // Drops loaded entries the engine could not take. Deferred from load to
    // first use: reading their URLs loads libcurl, which a command that
    // fails before its first request should not pay for.
    void keepUsable();
    void save();
    std::chrono::system_clock::time_point nowTime() const;
    // The engine's live cookies by engineIdentity.
    // With order, also their identities in the order of lines.
    std::map<std::string, EngineCookie> liveCookies(const std::vector<std::string>& lines,
                                                    std::vector<std::string>* order = nullptr) const;
    // engineIdentity of every stored entry, by key.
    void indexEntries();
    // The keys of the stored entries, oldest first.
    std::vector<std::string> keysByCreation() const;
    // Removes the entries of identity; creationOrder gets one's place.
    bool forget(const std::string& identity, std::int64_t* creationOrder = nullptr);
    bool keep(const CookieURL& u, const std::string& identity, const EngineCookie& c, std::int64_t creationOrder);

    mutable std::mutex mu_;
    std::string path_;
    PersistentCookieJarData data_;
    bool unchecked_ = false;  // loaded entries not yet through keepUsable
    std::map<std::string, EngineCookie> engine_;  // as at the last report
    std::map<std::string, std::string> identities_;  // entry key -> engineIdentity
    std::int64_t nextCreationOrder_ = 1;
    std::function<std::chrono::system_clock::time_point()> now_;
};

// A jar over path, loaded. Never fails.
std::shared_ptr<PersistentCookieJar> NewPersistentCookieJar(
    std::string path, std::function<std::chrono::system_clock::time_point()> now = {});

// The jar for cookies.json in the configuration folder, or null when that
// folder cannot be determined: the client then works without cookies.
std::shared_ptr<PersistentCookieJar> newDefaultPersistentCookieJar();

}  // namespace tolvo::client
