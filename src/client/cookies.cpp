#include "client/cookies.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"

namespace tolvo::client {

using std::chrono::system_clock;

namespace {

// 9999-12-31T23:59:59Z, the last second RFC 3339 can write: the engine lets
// a huge Max-Age run to the end of its own time.
constexpr std::int64_t kLastExpiry = 253402300799;

// The bytes an entry adds to the file, short of JSON's own.
std::size_t entryBytes(const PersistentCookieEntry& e) {
    const PersistentCookie& c = e.cookie;
    return e.url.size() + c.name.size() + c.value.size() + c.path.size() + c.domain.size();
}

// The engine's identity of a stored entry: the cookie its line becomes.
std::optional<std::string> entryIdentity(const PersistentCookieEntry& e) {
    auto line = netscapeCookieLine(e);
    if (!line) return std::nullopt;
    auto c = parseEngineCookie(*line);
    if (!c) return std::nullopt;
    return engineIdentity(*c);
}

}  // namespace

std::optional<std::string> persistentCookieKey(std::string_view url, const EngineCookie& c) {
    auto u = parseCookieURL(url);
    if (!u) return std::nullopt;
    return cookieKey(*u, c);
}

std::optional<std::string> netscapeCookieLine(const PersistentCookieEntry& e) {
    auto u = parseCookieURL(e.url);
    const PersistentCookie& c = e.cookie;
    if (!u || c.name.empty() || !validCookieValue(c.name) || !validCookieValue(c.value) ||
        !validCookieValue(c.path))
        return std::nullopt;
    std::string domain = u->host;
    bool subdomains = false;
    if (!c.domain.empty()) {
        if (!domainAllowed(u->host, c.domain)) return std::nullopt;
        domain = cookieDomain(c.domain);
        subdomains = !isIPHost(domain);
    }
    // Tabs and line breaks would split the line; a host holds none once parsed,
    // but a stored URL is foreign input.
    for (char ch : domain)
        if (static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
    // A path goes in as the engine gave it: the engine matches by it its own way.
    std::string path = c.path.empty() ? defaultCookiePath(u->path) : c.path;
    std::int64_t expiry = 0;  // a session cookie
    if (c.expires) expiry = c.expires->seconds + (c.expires->nanos > 0 ? 1 : 0);
    return fmt::format("{}{}{}\t{}\t{}\t{}\t{}\t{}\t{}", c.httpOnly ? "#HttpOnly_" : "", subdomains ? "." : "",
                       domain, subdomains ? "TRUE" : "FALSE", path, c.secure ? "TRUE" : "FALSE", expiry, c.name,
                       c.value);
}

PersistentCookieJar::PersistentCookieJar(std::string path, std::function<system_clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {
    load();
}

system_clock::time_point PersistentCookieJar::nowTime() const { return now_ ? now_() : system_clock::now(); }

void PersistentCookieJar::load() {
    if (path_.empty()) return;
    auto decoded = readCookieJarFile(path_);
    if (!decoded) return;  // unreadable, foreign or corrupt: rewritten at the next save
    CookieTime now = cookieTime(nowTime());
    for (auto& [key, e] : decoded->cookies) {
        if (e.cookie.name.empty()) continue;
        if (e.cookie.expires && *e.cookie.expires <= now) continue;
        data_.cookies[key] = std::move(e);
    }
    // Numbered afresh from 1 in their order: entries of a file written
    // without one (0) count as the oldest, in key order.
    std::int64_t n = 0;
    for (const std::string& key : keysByCreation()) data_.cookies[key].creationOrder = ++n;
    nextCreationOrder_ = n + 1;
    unchecked_ = !data_.cookies.empty();
}

std::vector<std::string> PersistentCookieJar::keysByCreation() const {
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& [key, e] : data_.cookies) order.emplace_back(e.creationOrder, key);
    std::sort(order.begin(), order.end());
    std::vector<std::string> keys;
    for (auto& [n, key] : order) keys.push_back(std::move(key));
    return keys;
}

void PersistentCookieJar::keepUsable() {
    if (!unchecked_) return;
    unchecked_ = false;
    // Only what the engine can take is kept, so file and engine agree.
    std::erase_if(data_.cookies, [](const auto& entry) { return !netscapeCookieLine(entry.second); });
}

void PersistentCookieJar::save() {
    if (path_.empty()) return;
    // Failures are silent: the previous file stays, the run goes on.
    (void)writeCookieJarFile(path_, data_);
}

std::vector<std::string> PersistentCookieJar::savedCookieLines() {
    std::lock_guard lock(mu_);
    keepUsable();
    CookieTime now = cookieTime(nowTime());
    std::vector<std::string> lines;
    // Oldest first: the engine numbers cookies as they come and orders
    // those of equal path length by that number, so it then sends them as
    // the run that got them did.
    for (const std::string& key : keysByCreation()) {
        const PersistentCookieEntry& e = data_.cookies.at(key);
        if (e.cookie.expires && *e.cookie.expires <= now) continue;
        if (auto line = netscapeCookieLine(e)) lines.push_back(std::move(*line));
    }
    return lines;
}

std::map<std::string, EngineCookie> PersistentCookieJar::liveCookies(const std::vector<std::string>& lines,
                                                                     std::vector<std::string>* order) const {
    CookieTime now = cookieTime(nowTime());
    std::map<std::string, EngineCookie> live;
    for (const auto& line : lines) {
        auto c = parseEngineCookie(line);
        if (!c || (c->expires != 0 && CookieTime{c->expires, 0} <= now)) continue;
        std::string id = engineIdentity(*c);
        if (order && !live.contains(id)) order->push_back(id);
        live[std::move(id)] = std::move(*c);
    }
    return live;
}

void PersistentCookieJar::indexEntries() {
    identities_.clear();
    for (const auto& [key, e] : data_.cookies)
        if (auto id = entryIdentity(e)) identities_[key] = std::move(*id);
}

bool PersistentCookieJar::forget(const std::string& identity, std::int64_t* creationOrder) {
    return std::erase_if(data_.cookies, [&](const auto& entry) {
               auto it = identities_.find(entry.first);
               if (it == identities_.end() || it->second != identity) return false;
               if (creationOrder) *creationOrder = entry.second.creationOrder;
               return true;
           }) > 0;
}

bool PersistentCookieJar::keep(const CookieURL& u, const std::string& identity, const EngineCookie& c,
                               std::int64_t creationOrder) {
    PersistentCookieEntry e;
    e.url = u.stored;
    e.creationOrder = creationOrder;
    std::optional<CookieTime> expires;
    if (c.expires != 0) expires = CookieTime{std::min(c.expires, kLastExpiry), 0};
    // SameSite the engine does not keep; the client never acts on it.
    e.cookie = PersistentCookie{c.name,    c.value,  c.path,     c.subdomains ? "." + c.domain : "",
                                expires, c.secure, c.httpOnly, 0};
    // Only what JSON and the next run's engine hold exactly; the engine's
    // domain too, which the key holds, or the file would keep the entry
    // under another key.
    if (!validCookieValue(e.url) || !validCookieValue(e.cookie.domain) || !validCookieValue(c.domain) ||
        !netscapeCookieLine(e))
        return false;
    std::string key = cookieKey(u, c);
    std::size_t size = entryBytes(e);
    std::size_t others = 0;
    for (const auto& [k, stored] : data_.cookies)
        if (k != key) others += entryBytes(stored);
    bool fresh = !data_.cookies.contains(key);
    if (size > kMaxPersistedCookieBytes || others + size > kMaxPersistedJarBytes ||
        (fresh && data_.cookies.size() >= kMaxPersistedCookies))
        return false;
    data_.cookies[key] = std::move(e);
    identities_[key] = identity;
    return true;
}

void PersistentCookieJar::onSeeded(const std::vector<std::string>& engineLines) {
    std::lock_guard lock(mu_);
    keepUsable();
    engine_ = liveCookies(engineLines);
    indexEntries();
    // Two entries the engine holds as one cookie: its later line won, and
    // took the earlier one's creation time.
    std::map<std::string, std::string> winner;  // identity -> key
    std::map<std::string, std::int64_t> first;  // identity -> creation order
    for (const std::string& key : keysByCreation()) {
        auto it = identities_.find(key);
        if (it == identities_.end()) continue;
        winner[it->second] = key;
        first.try_emplace(it->second, data_.cookies[key].creationOrder);
    }
    std::erase_if(data_.cookies, [&](const auto& entry) {
        auto it = identities_.find(entry.first);
        return it == identities_.end() || !engine_.contains(it->second) || winner[it->second] != entry.first;
    });
    for (auto& [key, e] : data_.cookies) e.creationOrder = first[identities_[key]];
}

void PersistentCookieJar::onEngineCookies(const std::string& url, const std::vector<std::string>& engineLines) {
    std::lock_guard lock(mu_);
    keepUsable();
    auto u = parseCookieURL(url);
    std::vector<std::string> lineOrder;
    auto live = liveCookies(engineLines, &lineOrder);
    indexEntries();
    bool changed = false;
    // In the engine's order, which is creation order among the new ones.
    for (const std::string& id : lineOrder) {
        const EngineCookie& c = live.at(id);
        auto before = engine_.find(id);
        if (before != engine_.end() && before->second == c) continue;
        // A cookie that replaces another keeps its creation time, as in
        // the engine.
        std::int64_t order = 0;
        changed |= forget(id, &order);
        if (order == 0) order = nextCreationOrder_++;
        if (u) changed |= keep(*u, id, c, order);
    }
    for (const auto& [id, c] : engine_)
        if (!live.contains(id)) changed |= forget(id);
    engine_ = std::move(live);
    if (changed) save();
}

PersistentCookieJarData PersistentCookieJar::data() {
    std::lock_guard lock(mu_);
    keepUsable();
    return data_;
}

std::shared_ptr<PersistentCookieJar> NewPersistentCookieJar(std::string path,
                                                            std::function<system_clock::time_point()> now) {
    return std::make_shared<PersistentCookieJar>(std::move(path), std::move(now));
}

std::shared_ptr<PersistentCookieJar> newDefaultPersistentCookieJar() {
    auto path = config::CookieJarPath();
    if (!path) return nullptr;
    return NewPersistentCookieJar(*path);
}

}  // namespace tolvo::client
