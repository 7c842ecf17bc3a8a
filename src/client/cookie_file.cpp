#include "client/cookie_file.h"

#include <cstdint>
#include <limits>

#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace tolvo::client {

namespace {

// A member of another type makes the whole file foreign; an absent or null
// member reads as the zero value. The text never reaches the user.
constexpr json::MemberReader kRead(json::kTypeMustBeMessage);

// The cookies of one service: a few KiB. A larger file is not one the jar
// wrote and is ignored like any other foreign file.
constexpr std::uint64_t kMaxCookieFileBytes = 4 << 20;

Result<PersistentCookieEntry> decodeEntry(const json::Value& e) {
    if (!json::isObject(e)) return fail("not an object");
    PersistentCookieEntry entry;
    TRY(kRead.string(json::member(e, "url"), "url", entry.url));
    const json::Value& c = json::member(e, "cookie");
    TRY(kRead.object(c, "cookie"));
    PersistentCookie& k = entry.cookie;
    TRY(kRead.string(json::member(c, "name"), "name", k.name));
    TRY(kRead.string(json::member(c, "value"), "value", k.value));
    TRY(kRead.string(json::member(c, "path"), "path", k.path));
    TRY(kRead.string(json::member(c, "domain"), "domain", k.domain));
    std::optional<std::string> expires;
    TRY(kRead.optString(json::member(c, "expires"), "expires", expires));
    if (expires) {
        auto t = parseCookieTime(*expires);
        if (!t) return fail("expires is not a time");
        k.expires = *t;
    }
    TRY(kRead.boolean(json::member(c, "secure"), "secure", k.secure));
    TRY(kRead.boolean(json::member(c, "http_only"), "http_only", k.httpOnly));
    std::int64_t sameSite = 0;
    TRY(kRead.integerIn(json::member(c, "same_site"), "same_site", sameSite, std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max()));
    k.sameSite = static_cast<int>(sameSite);
    TRY(kRead.integerIn(json::member(e, "creation_order"), "creation_order", entry.creationOrder, 0,
                        std::numeric_limits<std::int64_t>::max()));
    return entry;
}

}  // namespace

std::string encodeCookieJarData(const PersistentCookieJarData& data) {
    json::Value cookies = json::Value::map();
    for (const auto& [key, e] : data.cookies) {
        const PersistentCookie& c = e.cookie;
        json::Value rec = json::Value::record();
        rec.set("name", c.name);
        rec.set("value", c.value);
        rec.setIfNotEmpty("path", c.path);
        rec.setIfNotEmpty("domain", c.domain);
        if (c.expires) rec.set("expires", formatCookieTime(*c.expires));
        rec.setIfNotEmpty("secure", c.secure);
        rec.setIfNotEmpty("http_only", c.httpOnly);
        rec.setIfNotEmpty("same_site", c.sameSite);
        json::Value entry = json::Value::record().set("url", e.url).set("cookie", std::move(rec));
        entry.setIfNotEmpty("creation_order", e.creationOrder);
        cookies.set(key, std::move(entry));
    }
    json::Value doc = json::Value::record().set("v", data.v).set("cookies", std::move(cookies));
    // Strings and integers always encode.
    return jsonString(doc).value_or("");
}

Result<PersistentCookieJarData> decodeCookieJarData(const std::string& text) {
    auto parsed = json::parseDocument(text);
    if (!parsed || !json::isObject(*parsed)) return fail("not a JSON object");
    const json::Value doc = std::move(*parsed);
    const json::Value& v = json::member(doc, "v");
    if (!(v.kind() == json::Value::Kind::Uint && v.asUint() == 1) && !(v.kind() == json::Value::Kind::Int && v.asInt() == 1))
        return fail("not version 1");
    const json::Value& cookies = json::member(doc, "cookies");
    if (!json::isObject(cookies)) return fail("no cookies object");
    PersistentCookieJarData data;
    for (const auto& [key, e] : cookies.members()) {
        auto entry = decodeEntry(e);
        if (!entry) return fail("cookie \"" + key + "\" has a member of the wrong type");
        data.cookies[key] = std::move(*entry);
    }
    return data;
}

Result<PersistentCookieJarData> readCookieJarFile(const std::string& path) {
    // Links are followed, as for config.json beside it: the folder is the
    // user's own.
    TRY_ASSIGN(auto bytes, fs::readStateFile(path, kMaxCookieFileBytes, fs::FinalLink::Follow));
    if (!bytes) return PersistentCookieJarData{};
    return decodeCookieJarData(*bytes);
}

Status writeCookieJarFile(const std::string& path, const PersistentCookieJarData& data) {
    TRY(fs::makeDirs(fs::dirName(path), 0700));
    std::string bytes = encodeCookieJarData(data);
    if (bytes.empty()) return fail("encoding the cookie jar");
    // Through a link to the file it names, as for config.json: replacing the
    // link itself would leave the linked file behind, unchanged.
    return fs::writeFileAtomic(fs::replacementTarget(path), bytes, 0600);
}

}  // namespace tolvo::client
