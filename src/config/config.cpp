#include "config/config.h"

#include <cstdlib>
#include <limits>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace tolvo::config {

namespace {

constexpr int currentVersion = 1;

// A session, an organisation and one hash per API key: a few KiB in
// practice. Anything near this bound is not a file the program wrote.
constexpr std::uint64_t kMaxConfigBytes = 4 << 20;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Result<std::string> configPath() {
    TRY_ASSIGN(std::string dir, ConfigDir());
    return fs::join(dir, "config.json");
}

std::string wrongTypeText(std::string_view got, std::string_view field, std::string_view want) {
    return "cannot decode " + std::string(got) + " into config field \"" + std::string(field) + "\" of type " +
           std::string(want);
}

// Null reads as an absent key: the field keeps its zero value.
constexpr json::MemberReader reader({json::documentKindName, wrongTypeText});

// The bytes Save writes (version 1 whatever cfg carries), newline included.
std::string encode(const Config& cfg) {
    json::Value orgs = json::Value::map();
    for (const auto& [hash, org] : cfg.apiKeyOrgs) orgs.set(hash, org);
    json::Value rec = json::Value::record();
    rec.setIfNotEmpty("v", currentVersion);
    rec.setIfNotEmpty("session_token", cfg.sessionToken);
    rec.setIfNotEmpty("session_org_id", cfg.sessionOrgID);
    rec.setIfNotEmpty("session_management_url", cfg.sessionManagementURL);
    rec.setIfNotEmpty("api_key_orgs", std::move(orgs));
    // Only strings and small integers: encoding cannot fail.
    return json::jsonString(rec).value_or("{}\n");
}

// Errors carry the decoder's message only, for each caller to phrase.
Result<Config> decode(const std::string& text) {
    // The reader's messages quote nothing: a truncated session token must
    // not reach an error text.
    TRY_ASSIGN(json::Value doc, json::parseDocument(text));
    Config cfg;
    if (doc.isNull()) return cfg;  // "null" decodes to nothing, like an empty object
    if (!json::isObject(doc))
        return fail("cannot decode " + std::string(json::documentKindName(doc)) + " into config of type object");
    // Integers only, and within range: 1.0 or 1e3 is not a version.
    std::int64_t version = cfg.version;
    TRY(reader.integerIn(json::member(doc, "v"), "v", version, std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max()));
    cfg.version = static_cast<int>(version);
    TRY(reader.string(json::member(doc, "session_token"), "session_token", cfg.sessionToken));
    TRY(reader.string(json::member(doc, "session_org_id"), "session_org_id", cfg.sessionOrgID));
    TRY(reader.string(json::member(doc, "session_management_url"), "session_management_url",
                      cfg.sessionManagementURL));
    // A null value stands for an empty organisation.
    const json::Field orgs{"api_key_orgs", "map of strings"};
    auto readOrg = [&](const std::string& hash, const json::Value& org) {
        return reader.string(org, orgs, cfg.apiKeyOrgs[hash]);
    };
    TRY(reader.eachMember(json::member(doc, "api_key_orgs"), orgs, readOrg));
    return cfg;
}

Status saveUnlocked(const std::string& dir, const Config& cfg) {
    TRY(fs::makeDirs(dir, 0700));
    // Renamed over the old file, never removed first: a concurrent reader
    // always finds either the old or the new session. A link (to a dotfiles
    // folder) is kept and its target replaced, as Load reads through it.
    return fs::writeFileAtomic(fs::replacementTarget(fs::join(dir, "config.json")), encode(cfg), 0600);
}

}  // namespace

std::string HashAPIKey(const std::string& key) {
    auto h = crypto::sha256Hex(key);
    return h ? *h : std::string();
}

std::string Config::OrgIDForAPIKey(const std::string& key) const {
    std::string hash = HashAPIKey(key);
    if (hash.empty()) return "";
    auto it = apiKeyOrgs.find(hash);
    return it == apiKeyOrgs.end() ? std::string() : it->second;
}

void Config::SetOrgIDForAPIKey(const std::string& key, const std::string& org) {
    std::string hash = HashAPIKey(key);
    if (!hash.empty()) apiKeyOrgs[hash] = org;
}

Result<std::string> ConfigDir() {
    if (auto d = env("TOLVO_CONFIG_DIR"); !d.empty()) return d;
    if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) return fs::join(x, "tolvo");
    TRY_ASSIGN(std::string home, fs::homeDir());
    return fs::join(fs::join(home, ".config"), "tolvo");
}

Result<std::string> CookieJarPath() {
    TRY_ASSIGN(std::string dir, ConfigDir());
    return fs::join(dir, "cookies.json");
}

Result<Config> Load() {
    TRY_ASSIGN(std::string path, configPath());
    // Links are followed: a user may keep the file elsewhere (a dotfiles
    // folder) and link it here; the folder is theirs, so a link in it is too.
    TRY_ASSIGN(std::optional<std::string> text, fs::readStateFile(path, kMaxConfigBytes, fs::FinalLink::Follow));
    if (!text) return Config{};
    TRY_ASSIGN(Config cfg, decode(*text));
    if (cfg.version > 0) return cfg;
    // An older, unversioned file: its contents cannot be trusted to mean
    // what they say now, so it is dropped; failing to drop it changes nothing.
    (void)fs::removeIfExists(path);
    return Config{};
}

// Writers of config.json take turns through the lock on its folder, held
// from the read to the rename: a session saved by one process is then never
// overwritten by another's older copy of the record.
Status Save(const Config& cfg) {
    TRY_ASSIGN(std::string dir, ConfigDir());
    TRY_ASSIGN(fs::UniqueFd lock, fs::lockFolder(dir));
    return saveUnlocked(dir, cfg);
}

Status Update(const std::function<bool(Config&)>& change) {
    TRY_ASSIGN(std::string dir, ConfigDir());
    TRY_ASSIGN(fs::UniqueFd lock, fs::lockFolder(dir));
    TRY_ASSIGN(Config cfg, Load());
    if (!change(cfg)) return {};
    return saveUnlocked(dir, cfg);
}

Status Delete() {
    TRY_ASSIGN(std::string path, configPath());
    return fs::removeIfExists(path);
}

}  // namespace tolvo::config
