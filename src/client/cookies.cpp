#include "client/cookies.h"

#include <fmt/format.h>

#include "config/config.h"

namespace tolvo::client {

using std::chrono::system_clock;

std::optional<std::string> persistentCookieKey(std::string_view url, const Cookie& c) {
    auto u = parseCookieURL(url);
    if (!u) return std::nullopt;
    return cookieKey(*u, c);
}

std::optional<std::string> netscapeCookieLine(const persistentCookieEntry& e) {
    auto u = parseCookieURL(e.url);
    const persistentCookie& c = e.cookie;
    if (!u || !validCookieName(c.name) || !validCookieValue(c.value) || !validCookieValue(c.path))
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
    std::string path = c.path.starts_with("/") ? c.path : defaultCookiePath(u->path);
    std::int64_t expiry = 0;  // a session cookie
    if (c.expires) expiry = c.expires->seconds + (c.expires->nanos > 0 ? 1 : 0);
    return fmt::format("{}{}{}\t{}\t{}\t{}\t{}\t{}\t{}", c.http_only ? "#HttpOnly_" : "", subdomains ? "." : "",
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
    unchecked_ = !data_.cookies.empty();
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

void PersistentCookieJar::SetCookies(std::string_view url, const std::vector<Cookie>& cookies) {
    std::lock_guard lock(mu_);
    keepUsable();
    auto u = parseCookieURL(url);
    if (!u) return;
    CookieTime now = cookieTime(nowTime());
    bool seen = false;
    for (const Cookie& c : cookies) {
        if (c.Name.empty()) continue;
        if (!c.Domain.empty() && !domainAllowed(u->host, c.Domain)) continue;
        seen = true;
        std::string key = cookieKey(*u, c);
        CookieLifetime life = cookieLifetime(c, now);
        if (life.expired) {
            data_.cookies.erase(key);
            continue;
        }
        persistentCookieEntry e;
        e.url = u->stored;
        e.cookie = persistentCookie{c.Name,        c.Value,  c.Path,     c.Domain,
                                    life.expires, c.Secure, c.HttpOnly, c.SameSite};
        data_.cookies[key] = std::move(e);
    }
    if (seen) save();
}

std::vector<std::string> PersistentCookieJar::savedCookieLines() {
    std::lock_guard lock(mu_);
    keepUsable();
    CookieTime now = cookieTime(nowTime());
    std::vector<std::string> lines;
    for (const auto& [key, e] : data_.cookies) {
        if (e.cookie.expires && *e.cookie.expires <= now) continue;
        if (auto line = netscapeCookieLine(e)) lines.push_back(std::move(*line));
    }
    return lines;
}

void PersistentCookieJar::onSetCookies(const std::string& url, const std::vector<std::string>& values) {
    std::vector<Cookie> cookies;
    for (const auto& v : values)
        if (auto c = parseSetCookie(v)) cookies.push_back(std::move(*c));
    SetCookies(url, cookies);
}

persistentCookieJarData PersistentCookieJar::data() {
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
