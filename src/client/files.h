// Uploads and the upload decision of every files-backed command: reuse the
// cached revision, upload a new version, or upload a new file; and the
// recovery when the service no longer knows a cached revision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "client/request.h"
#include "platform/error.h"

namespace tolvo::client {

// Reply of both upload endpoints; other keys are ignored.
struct FileResponse {
    std::string id;
    std::string object;
    std::string filename;
    std::int64_t bytes = 0;
    std::string revisionID;
    std::string status;
};

// The ids a files-backed operation names.
struct UploadedRevision {
    std::string fileID;
    std::string revisionID;
};

// POST {prefix}/files. Status 200 only; any other status is the APIError,
// unwrapped.
Result<FileResponse> UploadFile(Client& c, const std::string& path);
// PUT {prefix}/files/{fileID}: a new revision of that file.
Result<FileResponse> UploadFileVersion(Client& c, const std::string& fileID, const std::string& path);

// The ids holding the file's current content: from the cache when the hash
// matches (no request), else a new version of the cached file, else a new
// file. A stateless client always uploads and records nothing.
Result<UploadedRevision> EnsureUploaded(Client& c, const std::string& path);
// Forgets the cached entry and uploads the file anew.
Result<UploadedRevision> ReuploadFile(Client& c, const std::string& path);
// Records that the local file now holds this revision (after a command wrote
// the service's new revision back to it): the hash and size of written, the
// bytes the command wrote. Nothing to do without a cache.
Status UpdateCachedRevision(Client& c, const std::string& path, const std::string& fileID,
                            const std::string& revisionID, std::string_view written);

// A 404 other than the service's unknown-route answer (code "not_found" with
// a message beginning "Route "): the file or revision is gone.
bool isStaleRevisionError(const Error& e);

// Runs op(fileID, revisionID) on the file's uploaded revision. When the
// service has forgotten that revision, uploads the file once more and runs
// op once more; that second outcome is final. op returns a Result of any
// type.
template <class Op>
auto withStaleRevisionRetry(Client& c, const std::string& path, Op&& op)
    -> decltype(op(std::string(), std::string())) {
    TRY_ASSIGN(UploadedRevision ids, EnsureUploaded(c, path));
    auto first = op(ids.fileID, ids.revisionID);
    if (first || !isStaleRevisionError(first.error())) return first;
    TRY_ASSIGN(UploadedRevision fresh, ReuploadFile(c, path));
    return op(fresh.fileID, fresh.revisionID);
}

}  // namespace tolvo::client
