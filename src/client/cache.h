// The revision cache: which uploaded file and revision hold the current
// content of a local file, per service base URL and organisation, kept in
// cache.json so an unchanged file is never uploaded twice.
//
// cache.json is never loaded whole to answer a question: the file is
// written sorted by key, so a lookup reads the few entries a binary search
// visits (a file in another layout, or one where the search finds nothing,
// is scanned for the one entry instead), and only a change reads every
// entry, applies itself to what the file holds at that moment and replaces
// the file. The file keeps at most kMaxEntries entries, the least recently
// used dropped first.
//
// An entry may also record what identifies its file's content without
// reading it (FileIdentity), so that an unchanged file is not hashed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/error.h"

namespace tolvo::client {

// What identifies a file's content without reading it, as stat tells it,
// and when that was asked (nanoseconds since the epoch, the system clock).
// Device and inode are kept as the bits of the unsigned numbers.
struct FileIdentity {
    std::int64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    std::int64_t takenNs = 0;

    // The same file with the same times and size; when it was taken aside.
    bool sameFile(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct CacheEntry {
    std::string fileID;
    std::string revisionID;
    std::string contentHash;  // "sha256:" + 64 lower-case hex digits
    std::int64_t bytes = 0;
    std::string filename;
    // The file as it was when its content was last hashed to contentHash;
    // only one that vouches for it (see vouches) is ever recorded.
    std::optional<FileIdentity> identity{};

    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

class FileCache {
public:
    // Entries kept in cache.json. A dropped entry only costs an upload the
    // next time its file is used.
    static constexpr std::size_t kMaxEntries = 10000;
    // An entry's use ("last_used", seconds since the epoch) is the time it
    // was recorded or last found to hold its file's content. A use is
    // written down again only once the recorded one is this old, so a
    // command that finds its file unchanged rarely rewrites the file.
    static constexpr std::int64_t kUseResolutionSeconds = 3600;

    // dir empty: memory only. With a directory, cache.json there is read on
    // demand and replaced after every change.
    explicit FileCache(std::string dir);
    ~FileCache();

    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    std::optional<CacheEntry> Get(const std::string& path, const std::string& baseURL,
                                  const std::string& orgID);
    void Put(const std::string& path, const std::string& baseURL, const std::string& orgID,
             std::string fileID, std::string revisionID, std::string contentHash, std::int64_t bytes,
             std::string filename, std::optional<FileIdentity> identity = std::nullopt);
    // An absent entry is no error.
    void Evict(const std::string& path, const std::string& baseURL, const std::string& orgID);
    // The entry Get returned was found to hold its file's content: it counts
    // as used now, so it is among the last to be dropped. identity: what
    // identified the file as its content was found to be contentHash; it is
    // recorded with the next write this process makes anyway (a use due, any
    // change), never by a write of its own, so a command that only looks
    // leaves cache.json as it was.
    void Touch(const std::string& path, const std::string& baseURL, const std::string& orgID,
               const std::optional<FileIdentity>& identity = std::nullopt, const std::string& contentHash = "");

    // The folder holding cache.json; empty when memory only.
    const std::string& dir() const { return dir_; }

    // Seconds since the epoch, for the use stamps; tests set their own.
    std::function<std::int64_t()> clock;

    // One entry as kept: what it names and when it was last used.
    struct Stored {
        CacheEntry entry;
        std::int64_t used = 0;  // 0: never recorded (an older version wrote it)
    };

private:
    struct Snapshot;

    // Rewrites cache.json with the pending changes applied to what it holds
    // now, dropping the least recently used entries over the bound; writes
    // nothing when that changes nothing.
    void save();
    // Reads cache.json whole for a rewrite (with a wanted key, also looking
    // that entry up); nothing when it is not one to use. Of a large file
    // only what a trim may keep is kept.
    std::unique_ptr<Snapshot> readWhole(const std::string* wanted);

    std::mutex mu_;
    std::string dir_;
    // This process's own view, which wins over the file for its keys: what
    // it recorded, or nothing for what it evicted. Memory only: the whole
    // cache.
    std::map<std::string, std::optional<Stored>> mine_;
    // Keys of mine_ not yet written to cache.json (a failed write keeps
    // them for the next one).
    std::set<std::string, std::less<>> pending_;
    // Use stamps of the entries this process read from the file, and the
    // keys whose use is to be written down.
    std::map<std::string, std::int64_t> seen_;
    std::set<std::string, std::less<>> touched_;
    // Identities found to hold an entry's content (by its hash), to go with
    // the next write.
    std::map<std::string, std::pair<FileIdentity, std::string>, std::less<>> verified_;
    // A lookup found the file over the bound: the next save trims it, from
    // what that lookup read while the file stays as it was.
    std::unique_ptr<Snapshot> snapshot_;
    bool trimDue_ = false;
};

// The cache of a files-backed client: "<temp dir>/tolvo", else the user's
// own "$XDG_CACHE_HOME/tolvo" (or "~/.cache/tolvo"), else memory only; each
// only when probeWritable. Never fails.
std::shared_ptr<FileCache> NewFileCache();

// Cleaned absolute path + "@" + base URL + "@" + organisation id.
std::string entryKey(const std::string& path, const std::string& baseURL, const std::string& orgID);

// The identity of the file at path now (following links, as the reads of
// it do); nothing when stat fails.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Whether an identity can stand for the content hashed when it was taken.
// Not when the file system keeps whole seconds only, nor when either time
// is within kRacyWindowNs of the moment it was taken: a write in the same
// clock tick (or file system granule) that follows the look leaves both
// times as they were, so the file may hold content that was never hashed.
bool vouches(const FileIdentity& id);
constexpr std::int64_t kRacyWindowNs = 100'000'000;

// "sha256:" + the hex digest of the file's bytes, streamed.
Result<std::string> hashFile(const std::string& path);

// Whether dir can be created (parents 0755, dir itself 0700) and a file
// written in it; false also when dir is not a real folder of this user's
// that no one else can write.
bool probeWritable(const std::string& dir);

}  // namespace tolvo::client
