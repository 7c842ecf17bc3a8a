#include "client/cache.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace tolvo::client {

namespace {

constexpr int kCacheVersion = 3;
constexpr const char* kCacheFile = "cache.json";
// About 300 bytes an entry: room for a couple of hundred thousand files.
// A larger file is not one the cache wrote, and counts as empty.
constexpr std::uint64_t kMaxCacheBytes = 64 << 20;

// Wrong types only make the file unusable, so the wording is never shown.
constexpr json::MemberReader reader(json::kTypeMustBeMessage);

// Strict reading of one entry: a key of the wrong type makes the whole file
// unusable, a missing key keeps its zero value.
bool readEntry(const json::Value& j, CacheEntry& e) {
    if (!json::isObject(j)) return false;
    auto text = [&](const char* key, std::string& out) { return reader.string(json::member(j, key), key, out); };
    return text("file_id", e.FileID) && text("revision_id", e.RevisionID) && text("content_hash", e.ContentHash) &&
           text("filename", e.Filename) &&
           reader.integerIn(json::member(j, "bytes"), "bytes", e.Bytes, INT64_MIN, INT64_MAX);
}

std::optional<std::map<std::string, CacheEntry>> parseCache(const std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    json::Value doc = json::fromDocument(parsed);
    if (!json::isObject(doc)) return std::nullopt;
    std::int64_t version = 0;  // absent or null: not this format
    if (!reader.integerIn(json::member(doc, "v"), "v", version, INT64_MIN, INT64_MAX) || version != kCacheVersion)
        return std::nullopt;
    std::map<std::string, CacheEntry> out;
    const json::Value& entries = json::member(doc, "entries");
    auto present = reader.object(entries, "entries");
    if (!present) return std::nullopt;
    if (!*present) return out;
    for (const auto& [key, value] : entries.members()) {
        CacheEntry e;
        if (!readEntry(value, e)) return std::nullopt;
        out[key] = std::move(e);
    }
    return out;
}

}  // namespace

FileCache::FileCache(std::string dir) : dir_(std::move(dir)) {
    if (!dir_.empty()) load();
}

std::shared_ptr<FileCache> NewFileCache() {
    std::string dir;
    std::string a = fs::join(fs::tempDir(), "tolvo");
    if (probeWritable(a)) {
        dir = a;
    } else {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) != nullptr) {
            std::string b = fs::join(buf, ".tolvo");
            if (probeWritable(b)) dir = b;
        }
    }
    return std::make_shared<FileCache>(std::move(dir));
}

namespace {

// A folder in the shared temporary folder can be made by anyone first, and
// one that others can write lets them plant entries or links: only a real
// folder (not a link) of this user's, writable by no one else, is used.
bool privateFolder(const std::string& dir) {
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool probeWritable(const std::string& dir) {
    if (!fs::makeDirs(fs::dirName(dir), 0755)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!privateFolder(dir)) return false;
    std::string probe = fs::join(dir, ".probe");
    // A new file only, never through a link. One left behind by a run that
    // ended before removing it is removed and the probe made again: in a
    // private folder only this user can have put it there, and removing a
    // link leaves its target alone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fs::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == EEXIST && attempt == 0 && ::unlink(probe.c_str()) == 0) continue;
            return false;
        }
        bool ok = fs::writeAll(fd.get(), "ok", probe).has_value();
        ok = fd.close(probe).has_value() && ok;
        ::unlink(probe.c_str());
        return ok;
    }
    return false;
}

// Anything unusable counts as an empty cache: a bad file must never stop a
// command, and the next change rewrites it.
void FileCache::load() {
    entries_.clear();
    // The file is only ever written by rename, so a link or anything but a
    // regular file in its place was not made by the cache.
    auto text = fs::readStateFile(fs::join(dir_, kCacheFile), kMaxCacheBytes, fs::FinalLink::Refuse);
    if (!text || !*text) return;
    if (auto parsed = parseCache(**text)) entries_ = std::move(*parsed);
}

// Failures are ignored: the in-memory map still serves this process.
void FileCache::save() {
    (void)fs::makeDirs(dir_, 0700);
    json::Value entries = json::Value::map();
    for (const auto& [key, e] : entries_) {
        entries.set(key, json::Value::record()
                             .set("file_id", e.FileID)
                             .set("revision_id", e.RevisionID)
                             .set("content_hash", e.ContentHash)
                             .set("bytes", static_cast<long long>(e.Bytes))
                             .set("filename", e.Filename));
    }
    json::Value doc = json::Value::record().set("v", kCacheVersion).set("entries", std::move(entries));
    auto bytes = json::jsonString(doc);
    if (!bytes) return;
    std::string out = std::move(*bytes);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    // Atomic replacement: a crash mid-write must not leave a truncated file.
    // Not secret: readable by others unless the user's umask says otherwise.
    (void)fs::writeFileAtomic(fs::join(dir_, kCacheFile), out, fs::umaskedMode(0644));
}

std::optional<CacheEntry> FileCache::Get(const std::string& path, const std::string& baseURL,
                                         const std::string& orgID) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(entryKey(path, baseURL, orgID));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void FileCache::Put(const std::string& path, const std::string& baseURL, const std::string& orgID,
                    std::string fileID, std::string revisionID, std::string contentHash, std::int64_t bytes,
                    std::string filename) {
    std::lock_guard lock(mu_);
    entries_[entryKey(path, baseURL, orgID)] =
        CacheEntry{std::move(fileID), std::move(revisionID), std::move(contentHash), bytes, std::move(filename)};
    if (!dir_.empty()) save();
}

void FileCache::Evict(const std::string& path, const std::string& baseURL, const std::string& orgID) {
    std::lock_guard lock(mu_);
    entries_.erase(entryKey(path, baseURL, orgID));
    if (!dir_.empty()) save();
}

std::string entryKey(const std::string& path, const std::string& baseURL, const std::string& orgID) {
    return fs::cleanAbsolute(path) + "@" + baseURL + "@" + orgID;
}

Result<std::string> hashFile(const std::string& path) {
    TRY_ASSIGN(fs::InputFile f, fs::InputFile::open(path), "opening file for hashing: %w");
    TRY_ASSIGN(crypto::Sha256 h, crypto::Sha256::create(), "hashing file: %w");
    // Large blocks: one system call per MiB keeps the pass at the speed of
    // the digest itself.
    TRY(f.readAll([&](std::string_view chunk) { h.update(chunk); }), "hashing file: %w");
    return "sha256:" + h.hexDigest();
}

}  // namespace tolvo::client
