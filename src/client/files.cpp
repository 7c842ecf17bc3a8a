#include "client/files.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/api_error.h"
#include "client/cache.h"
#include "platform/crypto.h"
#include "platform/curl_lazy.h"
#include "platform/fs.h"
#include "platform/json/reader.h"

namespace tolvo::client {

namespace {

Result<FileResponse> parseFileResponse(const std::string& body) {
    FileResponse r;
    TRY_ASSIGN(json::Value j, json::parseDocument(body), "parsing upload response: %w");
    if (!json::isObject(j) && !j.isNull()) return fail("parsing upload response: expected a JSON object");
    constexpr json::MemberReader reader(json::kTypeMustBeMessage);
    auto text = [&](const char* key, std::string& out) { return reader.string(json::member(j, key), key, out); };
    TRY(text("id", r.id), "parsing upload response: %w");
    TRY(text("object", r.object), "parsing upload response: %w");
    TRY(text("filename", r.filename), "parsing upload response: %w");
    TRY(text("revision_id", r.revisionID), "parsing upload response: %w");
    TRY(text("status", r.status), "parsing upload response: %w");
    if (!reader.integer(json::member(j, "bytes"), "bytes", r.bytes))
        return fail("parsing upload response: bytes is not an integer");
    // Every later request names both ids: an upload without them is no
    // upload, and must not be recorded.
    if (r.id.empty()) return fail("parsing upload response: missing id");
    if (r.revisionID.empty()) return fail("parsing upload response: missing revision_id");
    return r;
}

// What an upload returned, and the hash of the file's bytes it sent when
// the body was streamed and read to its end.
struct Uploaded {
    FileResponse response;
    std::optional<std::string> sentHash;
};

// The body is prepared once and every attempt sends the same bytes: a
// streamed one is replayed from the file, hashed on the way.
Result<Uploaded> upload(Client& c, const std::string& method, const std::string& suffix,
                        const std::string& path) {
    TRY_ASSIGN(UploadPayload payload, buildUploadPayload(path));
    if (payload.stream) payload.stream->hashWhatIsSent();
    TRY_ASSIGN(RawResponse resp, expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
                   TRY_ASSIGN(HttpRequest req, startRequest(c, method, suffix, {}, "creating request: %w"));
                   req.body = payload.body;
                   // A new file sent twice leaves an orphan (see doWithRetry).
                   req.repeatable = method != "POST";
                   finishHeaders(c, req, payload.contentType);
                   return req;
               })));
    TRY_ASSIGN(FileResponse r, parseFileResponse(resp.body));
    Uploaded out{std::move(r), std::nullopt};
    if (payload.stream) out.sentHash = payload.stream->sentHash();
    return out;
}

// The hash to record for an upload: that of the bytes it sent. A transport
// that did not read the body to its end (a reply before the whole body was
// taken) leaves none; then the file is hashed afresh, as the only evidence
// left.
Result<std::string> recordedHash(const Uploaded& u, const std::string& path) {
    if (u.sentHash) return *u.sentHash;
    return hashFile(path);
}

// A files-backed command sends a request whatever the cache says (its
// operation, or an upload), and before that it may hash the whole file: so
// libcurl is opened on a second thread meanwhile rather than after. The
// hash's libcrypto is opened first, here: both loads take turns at the
// dynamic loader, and the hash must not wait behind libcurl and its
// dependencies.
void openLibrariesAhead() {
    (void)crypto::Sha256::create();
    preloadCurl();
}

// The identity taken before the file was read, when it vouches for what
// was read: the file is still the same now, and its times were not too
// close to that look.
std::optional<FileIdentity> stillVouching(const std::optional<FileIdentity>& before, const std::string& path) {
    if (!before || !vouches(*before)) return std::nullopt;
    auto now = fileIdentity(path);
    if (!now || !now->sameFile(*before)) return std::nullopt;
    return before;
}

bool fallsBackToNewFile(const Error& e) {
    const auto* api = e.as<APIError>();
    return api != nullptr &&
           (api->statusCode == 404 || api->code == "filename_mismatch" || api->code == "content_type_mismatch");
}

}  // namespace

Result<FileResponse> UploadFile(Client& c, const std::string& path) {
    TRY_ASSIGN(Uploaded u, upload(c, "POST", "/files", path));
    return std::move(u.response);
}

Result<FileResponse> UploadFileVersion(Client& c, const std::string& fileID, const std::string& path) {
    TRY_ASSIGN(Uploaded u, upload(c, "PUT", "/files/" + fileID, path));
    return std::move(u.response);
}

Result<UploadedRevision> EnsureUploaded(Client& c, const std::string& path) {
    if (!c.cache) {
        TRY_ASSIGN(FileResponse r, UploadFile(c, path));
        return UploadedRevision{r.id, r.revisionID};
    }
    // Taken before the file is read: when it is still the same afterwards,
    // what was read is what the file holds, and the identity is recorded
    // with its hash (see stillVouching).
    const std::optional<FileIdentity> before = fileIdentity(path);
    // What is recorded is the hash of the bytes the upload sent, so a file
    // edited meanwhile never has its new content vouched for by a revision
    // holding the old one (the next command sees the difference and uploads).
    if (auto entry = c.cache->Get(path, c.baseURL, c.orgID)) {
        // Unchanged since its content was hashed: no need to read it.
        if (before && entry->identity && vouches(*entry->identity) && before->sameFile(*entry->identity)) {
            c.cache->Touch(path, c.baseURL, c.orgID);
            return UploadedRevision{entry->fileID, entry->revisionID};
        }
        openLibrariesAhead();
        TRY_ASSIGN(std::string hash, hashFile(path));
        if (hash == entry->contentHash) {
            // The identity goes with the cache's next write, so that later
            // runs skip the hash.
            c.cache->Touch(path, c.baseURL, c.orgID, stillVouching(before, path), entry->contentHash);
            return UploadedRevision{entry->fileID, entry->revisionID};
        }
        auto version = upload(c, "PUT", "/files/" + entry->fileID, path);
        if (version) {
            const FileResponse& v = version->response;
            c.cache->Put(path, c.baseURL, c.orgID, v.id, v.revisionID, version->sentHash.value_or(hash), v.bytes,
                         v.filename, stillVouching(before, path));
            return UploadedRevision{v.id, v.revisionID};
        }
        // The cached file is gone or no longer accepts this document as a
        // version: start a new file. Anything else leaves the entry alone.
        if (!fallsBackToNewFile(version.error())) return fail(std::move(version.error()));
    } else {
        openLibrariesAhead();
    }
    TRY_ASSIGN(Uploaded u, upload(c, "POST", "/files", path));
    TRY_ASSIGN(std::string hash, recordedHash(u, path));
    const FileResponse& r = u.response;
    c.cache->Put(path, c.baseURL, c.orgID, r.id, r.revisionID, hash, r.bytes, r.filename,
                 stillVouching(before, path));
    return UploadedRevision{r.id, r.revisionID};
}

Result<UploadedRevision> ReuploadFile(Client& c, const std::string& path) {
    if (c.cache) c.cache->Evict(path, c.baseURL, c.orgID);
    return EnsureUploaded(c, path);
}

Status UpdateCachedRevision(Client& c, const std::string& path, const std::string& fileID,
                            const std::string& revisionID, std::string_view written) {
    if (!c.cache) return {};
    // The bytes written, not the file as it is now: an editor saving in
    // between must not have its content tied to the service's revision.
    TRY_ASSIGN(std::string digest, crypto::sha256Hex(written), "hashing file: %w");
    c.cache->Put(path, c.baseURL, c.orgID, fileID, revisionID, "sha256:" + digest,
                 static_cast<std::int64_t>(written.size()), fs::baseName(path));
    return {};
}

bool isStaleRevisionError(const Error& e) {
    const auto* api = e.as<APIError>();
    if (api == nullptr || api->statusCode != 404) return false;
    return !(api->code == "not_found" && api->message.starts_with("Route "));
}

}  // namespace tolvo::client
