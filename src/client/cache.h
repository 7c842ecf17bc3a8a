// The revision cache: which uploaded file and revision hold the current
// content of a local file, per service base URL and organisation, kept in
// cache.json so an unchanged file is never uploaded twice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tolvo::client {

struct CacheEntry {
    std::string FileID;
    std::string RevisionID;
    std::string ContentHash;  // "sha256:" + 64 lower-case hex digits
    std::int64_t Bytes = 0;
    std::string Filename;

    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

class FileCache {
public:
    // dir empty: memory only. With a directory, cache.json there is read now
    // and rewritten after every change.
    explicit FileCache(std::string dir);

    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    std::optional<CacheEntry> Get(const std::string& path, const std::string& baseURL,
                                  const std::string& orgID);
    void Put(const std::string& path, const std::string& baseURL, const std::string& orgID,
             std::string fileID, std::string revisionID, std::string contentHash, std::int64_t bytes,
             std::string filename);
    // An absent entry is no error.
    void Evict(const std::string& path, const std::string& baseURL, const std::string& orgID);

    // The folder holding cache.json; empty when memory only.
    const std::string& dir() const { return dir_; }

private:
    void load();
    void save();

    std::mutex mu_;
    std::string dir_;
    std::map<std::string, CacheEntry> entries_;  // sorted: the file lists keys in byte order
};

// The cache of a files-backed client: "<temp dir>/tolvo", else
// "<cwd>/.tolvo", else memory only. Never fails.
std::shared_ptr<FileCache> NewFileCache();

// Cleaned absolute path + "@" + base URL + "@" + organisation id.
std::string entryKey(const std::string& path, const std::string& baseURL, const std::string& orgID);

// "sha256:" + the hex digest of the file's bytes, streamed.
Result<std::string> hashFile(const std::string& path);

// Whether dir can be created (parents 0755, dir itself 0700) and a file
// written in it; false also when dir is not a real folder of this user's
// that no one else can write.
bool probeWritable(const std::string& dir);

}  // namespace tolvo::client
