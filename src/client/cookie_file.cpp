#include "client/cookie_file.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/json_out.h"

namespace tolvo::client {

namespace {

// Member readers: nothing when the member has another type, which makes the
// whole file foreign. An absent or null member reads as the zero value.

std::optional<std::string> stringField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> boolField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<int> intField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    auto n = it->get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(n);
}

const nlohmann::json* objectField(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return &empty;
    if (!it->is_object()) return nullptr;
    return &*it;
}

std::optional<persistentCookieEntry> decodeEntry(const nlohmann::json& e) {
    if (!e.is_object()) return std::nullopt;
    persistentCookieEntry entry;
    auto url = stringField(e, "url");
    const nlohmann::json* c = objectField(e, "cookie");
    if (!url || !c) return std::nullopt;
    entry.url = std::move(*url);
    auto name = stringField(*c, "name");
    auto value = stringField(*c, "value");
    auto path = stringField(*c, "path");
    auto domain = stringField(*c, "domain");
    if (!name || !value || !path || !domain) return std::nullopt;
    entry.cookie.name = std::move(*name);
    entry.cookie.value = std::move(*value);
    entry.cookie.path = std::move(*path);
    entry.cookie.domain = std::move(*domain);
    if (auto it = c->find("expires"); it != c->end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        auto t = parseCookieTime(it->get<std::string>());
        if (!t) return std::nullopt;
        entry.cookie.expires = *t;
    }
    auto secure = boolField(*c, "secure");
    auto httpOnly = boolField(*c, "http_only");
    auto sameSite = intField(*c, "same_site");
    if (!secure || !httpOnly || !sameSite) return std::nullopt;
    entry.cookie.secure = *secure;
    entry.cookie.http_only = *httpOnly;
    entry.cookie.same_site = *sameSite;
    return entry;
}

}  // namespace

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

Result<persistentCookieJarData> decodeCookieJarData(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    auto v = doc.find("v");
    if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return fail("not version 1");
    auto cookies = doc.find("cookies");
    if (cookies == doc.end() || !cookies->is_object()) return fail("no cookies object");
    persistentCookieJarData data;
    for (const auto& [key, e] : cookies->items()) {
        auto entry = decodeEntry(e);
        if (!entry) return fail("cookie \"" + key + "\" has a member of the wrong type");
        data.cookies[key] = std::move(*entry);
    }
    return data;
}

Result<persistentCookieJarData> readCookieJarFile(const std::string& path) {
    TRY_ASSIGN(auto bytes, fs::readFileIfExists(path));
    if (!bytes) return persistentCookieJarData{};
    return decodeCookieJarData(*bytes);
}

Status writeCookieJarFile(const std::string& path, const persistentCookieJarData& data) {
    TRY(fs::makeDirs(fs::dirName(path), 0700));
    std::string bytes = encodeCookieJarData(data);
    if (bytes.empty()) return fail("encoding the cookie jar");
    return fs::writeFileAtomic(path, bytes, 0600);
}

}  // namespace tolvo::client
