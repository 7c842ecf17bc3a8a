#include "client/cookies.h"

#include "platform/httpdate.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/json_out.h"
#include "platform/text.h"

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

// --- URLs -------------------------------------------------------------------

struct CookieURL {
    std::string scheme;  // lower-cased
    std::string host;    // lower-cased, without port or brackets
    std::string path;    // raw, may be empty
    std::string stored;  // scheme://host[:port]/path, no credentials, query or fragment
};

std::optional<CookieURL> parseURL(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    CookieURL u;
    u.scheme = text::toLower(url.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    // Credentials in a URL are a secret: never kept, never keyed.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(1, close - 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    u.host = text::toLower(host);
    u.path = std::string(tail.substr(0, tail.find_first_of("?#")));
    u.stored = u.scheme + "://" + std::string(authority) + (u.path.empty() ? "/" : u.path);
    return u;
}

// RFC 6265 section 5.1.4.
std::string defaultPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return "/";
    auto last = path.rfind('/');
    if (last == 0) return "/";
    return std::string(path.substr(0, last));
}

bool isIP(std::string_view host) {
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

// The Domain attribute as the jar compares it.
std::string cookieDomain(std::string_view domain) {
    if (domain.starts_with(".")) domain.remove_prefix(1);
    return text::toLower(domain);
}

// Whether a reply from host may set a cookie with this Domain attribute:
// the host itself, or a parent domain of a host name (never of an address).
// Refused cookies are refused by curl too, so they are not kept either.
bool domainAllowed(std::string_view host, std::string_view domainAttr) {
    std::string d = cookieDomain(domainAttr);
    if (d.empty() || d.back() == '.') return false;
    if (d == host) return true;
    if (isIP(host)) return false;
    return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

std::string keyFor(const CookieURL& u, const Cookie& c) {
    std::string domain = c.Domain.empty() ? u.host : cookieDomain(c.Domain);
    std::string path = c.Path.empty() ? defaultPath(u.path) : c.Path;
    return u.scheme + "\t" + u.host + "\t" + domain + "\t" + path + "\t" + c.Name;
}

// --- Set-Cookie -------------------------------------------------------------

bool isTokenChar(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool validName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// No control characters and valid UTF-8: what curl keeps, and what
// cookies.json and a Netscape line hold exactly.
bool validValue(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) return false;
        size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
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

CookieTime addSeconds(CookieTime t, std::int64_t secs) {
    if (secs > kMaxSeconds - t.seconds) return CookieTime{kMaxSeconds, 0};
    return CookieTime{t.seconds + secs, t.nanos};
}

// --- cookies.json -----------------------------------------------------------

// A type mismatch anywhere makes the whole file foreign.
struct Foreign {};

std::string stringField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) throw Foreign{};
    return it->get<std::string>();
}

bool boolField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw Foreign{};
    return it->get<bool>();
}

int intField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw Foreign{};
    auto n = it->get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw Foreign{};
    return static_cast<int>(n);
}

const nlohmann::json& objectField(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return empty;
    if (!it->is_object()) throw Foreign{};
    return *it;
}

std::optional<persistentCookieJarData> decodeJarData(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
    auto cookies = doc.find("cookies");
    if (cookies == doc.end() || !cookies->is_object()) return std::nullopt;
    persistentCookieJarData data;
    try {
        for (const auto& [key, e] : cookies->items()) {
            if (!e.is_object()) throw Foreign{};
            persistentCookieEntry entry;
            entry.url = stringField(e, "url");
            const auto& c = objectField(e, "cookie");
            entry.cookie.name = stringField(c, "name");
            entry.cookie.value = stringField(c, "value");
            entry.cookie.path = stringField(c, "path");
            entry.cookie.domain = stringField(c, "domain");
            if (auto it = c.find("expires"); it != c.end() && !it->is_null()) {
                if (!it->is_string()) throw Foreign{};
                auto t = parseCookieTime(it->get<std::string>());
                if (!t) throw Foreign{};
                entry.cookie.expires = *t;
            }
            entry.cookie.secure = boolField(c, "secure");
            entry.cookie.http_only = boolField(c, "http_only");
            entry.cookie.same_site = intField(c, "same_site");
            data.cookies[key] = std::move(entry);
        }
    } catch (const Foreign&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return data;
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
    if (!validName(name) || !validValue(value)) return std::nullopt;
    Cookie c;
    c.Name = std::string(name);
    c.Value = std::string(value);

    for (size_t k = 1; k < parts.size(); ++k) {
        std::string_view av = parts[k];
        size_t aeq = av.find('=');
        std::string attr = text::toLower(text::trim(av.substr(0, aeq), kWSP));
        std::string_view val =
            aeq == std::string_view::npos ? std::string_view{} : text::trim(av.substr(aeq + 1), kWSP);
        if (attr.empty() || !validValue(val)) continue;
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

std::optional<std::string> persistentCookieKey(std::string_view url, const Cookie& c) {
    auto u = parseURL(url);
    if (!u) return std::nullopt;
    return keyFor(*u, c);
}

std::optional<std::string> netscapeCookieLine(const persistentCookieEntry& e) {
    auto u = parseURL(e.url);
    const persistentCookie& c = e.cookie;
    if (!u || !validName(c.name) || !validValue(c.value) || !validValue(c.path)) return std::nullopt;
    std::string domain = u->host;
    bool subdomains = false;
    if (!c.domain.empty()) {
        if (!domainAllowed(u->host, c.domain)) return std::nullopt;
        domain = cookieDomain(c.domain);
        subdomains = !isIP(domain);
    }
    // Tabs and line breaks would split the line; a host holds none once parsed,
    // but a stored URL is foreign input.
    for (char ch : domain)
        if (static_cast<unsigned char>(ch) < 0x20) return std::nullopt;
    std::string path = c.path.starts_with("/") ? c.path : defaultPath(u->path);
    std::int64_t expiry = 0;  // a session cookie
    if (c.expires) expiry = c.expires->seconds + (c.expires->nanos > 0 ? 1 : 0);
    return fmt::format("{}{}{}\t{}\t{}\t{}\t{}\t{}\t{}", c.http_only ? "#HttpOnly_" : "", subdomains ? "." : "",
                       domain, subdomains ? "TRUE" : "FALSE", path, c.secure ? "TRUE" : "FALSE", expiry, c.name,
                       c.value);
}

std::string encodeCookieJarData(const persistentCookieJarData& data) {
    json::Value cookies = json::Value::map();
    for (const auto& [key, e] : data.cookies) {
        const persistentCookie& c = e.cookie;
        json::Value rec = json::Value::record();
        rec.set("name", c.name);
        rec.set("value", c.value);
        rec.setIfNotEmpty("path", c.path);
        rec.setIfNotEmpty("domain", c.domain);
        if (c.expires) rec.set("expires", formatCookieTime(*c.expires));
        rec.setIfNotEmpty("secure", c.secure);
        rec.setIfNotEmpty("http_only", c.http_only);
        rec.setIfNotEmpty("same_site", c.same_site);
        cookies.set(key, json::Value::record().set("url", e.url).set("cookie", std::move(rec)));
    }
    json::Value doc = json::Value::record().set("v", data.v).set("cookies", std::move(cookies));
    // Strings and integers always encode.
    return jsonString(doc).value_or("");
}

PersistentCookieJar::PersistentCookieJar(std::string path, std::function<system_clock::time_point()> now)
    : path_(std::move(path)), now_(std::move(now)) {
    load();
}

system_clock::time_point PersistentCookieJar::nowTime() const { return now_ ? now_() : system_clock::now(); }

void PersistentCookieJar::load() {
    if (path_.empty()) return;
    auto read = fs::readFileIfExists(path_);
    if (!read || !*read) return;
    auto decoded = decodeJarData(**read);
    if (!decoded) return;  // foreign or corrupt: rewritten at the next save
    CookieTime now = cookieTime(nowTime());
    for (auto& [key, e] : decoded->cookies) {
        if (e.cookie.name.empty()) continue;
        if (e.cookie.expires && *e.cookie.expires <= now) continue;
        // Only what the engine can take is kept, so file and engine agree.
        if (!netscapeCookieLine(e)) continue;
        data_.cookies[key] = std::move(e);
    }
}

void PersistentCookieJar::save() {
    if (path_.empty()) return;
    // Failures are silent: the previous file stays, the run goes on.
    if (!fs::makeDirs(fs::dirName(path_), 0700)) return;
    std::string bytes = encodeCookieJarData(data_);
    if (bytes.empty()) return;
    (void)fs::writeFileAtomic(path_, bytes, 0600);
}

void PersistentCookieJar::SetCookies(std::string_view url, const std::vector<Cookie>& cookies) {
    std::lock_guard lock(mu_);
    auto u = parseURL(url);
    if (!u) return;
    CookieTime now = cookieTime(nowTime());
    bool seen = false;
    for (const Cookie& c : cookies) {
        if (c.Name.empty()) continue;
        if (!c.Domain.empty() && !domainAllowed(u->host, c.Domain)) continue;
        seen = true;
        std::string key = keyFor(*u, c);
        // Max-Age wins over Expires, as in the engine (RFC 6265 section 5.3).
        std::optional<CookieTime> expires;
        if (c.MaxAge < 0) {
            data_.cookies.erase(key);
            continue;
        }
        if (c.MaxAge > 0) {
            expires = addSeconds(now, c.MaxAge);
        } else if (c.Expires) {
            if (*c.Expires <= now) {
                data_.cookies.erase(key);
                continue;
            }
            expires = c.Expires;
        }
        persistentCookieEntry e;
        e.url = u->stored;
        e.cookie = persistentCookie{c.Name,   c.Value,    c.Path,    c.Domain,
                                    expires, c.Secure, c.HttpOnly, c.SameSite};
        data_.cookies[key] = std::move(e);
    }
    if (seen) save();
}

std::vector<std::string> PersistentCookieJar::savedCookieLines() {
    std::lock_guard lock(mu_);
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

persistentCookieJarData PersistentCookieJar::data() const {
    std::lock_guard lock(mu_);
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
