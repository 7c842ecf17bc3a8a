// tolvo-driver files: the upload decision and the stale-revision retry
// against a service, for end-to-end tests and the cache benchmark.
//
//   tolvo-driver files ensure|reupload|fetch [--stateless] [--key K] [--org O]
//                      BASE_URL PATH
//   tolvo-driver files noop          (start-up baseline for the benchmark)
//
// ensure:   EnsureUploaded; prints {"file_id", "revision_id"}.
// reupload: ReuploadFile; prints the same.
// fetch:    the revision's content through the stale-revision retry; prints
//           {"file_id", "revision_id", "sha256", "bytes"} of the call that
//           answered.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_error.h"
#include "client/client.h"
#include "client/files.h"
#include "cmd/common/context.h"
#include "cmd/common/exit.h"
#include "driver.h"
#include "platform/crypto.h"
#include "platform/json/writer.h"

namespace {

using namespace tolvo;

int usage(std::string_view why) {
    std::cerr << "tolvo-driver: " << why << "\n"
              << "usage: tolvo-driver files ensure|reupload|fetch [--stateless] [--key K] [--org O]\n"
                 "                          BASE_URL PATH\n";
    return 2;
}

// GET {prefix}/files/{id}/content?revision=..., as the files-backed download
// will send it.
Result<std::string> downloadContent(client::Client& c, const std::string& fileID, const std::string& revisionID) {
    std::string url = c.baseURL + c.buildPath("v0", "/files/" + fileID + "/content");
    if (!revisionID.empty()) url += "?revision=" + revisionID;
    client::RequestBuilder build = [&]() -> Result<HttpRequest> {
        TRY_ASSIGN(HttpRequest req, newRequest("GET", url), "creating request: %w");
        c.setCommonHeaders(req);
        return req;
    };
    TRY_ASSIGN(client::RawResponse resp, c.doWithRetry(build));
    if (resp.statusCode != 200)
        return fail(Error::of<client::APIError>(client::parseAPIError(resp.statusCode, resp.body, resp.retryAfter)));
    return std::move(resp.body);
}

int print(const json::Value& v) {
    if (!json::jsonPrintTo(std::cout, v)) return 1;
    return 0;
}

json::Value ids(const client::UploadedRevision& r) {
    return json::Value::record().set("file_id", r.fileID).set("revision_id", r.revisionID);
}

}  // namespace

int driverFiles(const std::vector<std::string_view>& args) {
    if (args.size() < 2) return usage("want a files command");
    std::string_view what = args[1];
    if (what == "noop") return 0;
    if (what != "ensure" && what != "reupload" && what != "fetch") return usage("unknown files command");

    bool stateless = false;
    std::string key, org;
    std::vector<std::string> positional;
    for (size_t i = 2; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--stateless") {
            stateless = true;
        } else if (a == "--key" || a == "--org") {
            if (i + 1 >= args.size()) return usage(std::string(a) + " needs a value");
            (a == "--key" ? key : org) = std::string(args[++i]);
        } else if (a.starts_with("--")) {
            return usage("unknown flag " + std::string(a));
        } else {
            positional.emplace_back(a);
        }
    }
    if (positional.size() != 2) return usage("want BASE_URL PATH");

    // The transport a command would get: a files-backed client keeps cookies.
    cmd::Context ctx;
    client::Client c = client::newClient(
        {.baseURL = positional[0], .apiKey = key, .orgID = org, .stateless = stateless,
         .transport = ctx.newTransport(stateless ? cmd::TransportUse::Service : cmd::TransportUse::ServiceWithCookies)});
    const std::string& path = positional[1];

    if (what == "ensure" || what == "reupload") {
        auto r = what == "ensure" ? client::EnsureUploaded(c, path) : client::ReuploadFile(c, path);
        if (!r) return cmd::reportError(r.error(), std::cerr);
        return print(ids(*r));
    }

    client::UploadedRevision used;
    auto content = client::withStaleRevisionRetry(
        c, path, [&](const std::string& fileID, const std::string& revisionID) {
            used = {fileID, revisionID};
            return downloadContent(c, fileID, revisionID);
        });
    if (!content) return cmd::reportError(content.error(), std::cerr);
    auto digest = crypto::sha256Hex(*content);
    if (!digest) return cmd::reportError(digest.error(), std::cerr);
    return print(ids(used).set("sha256", *digest).set("bytes", static_cast<long long>(content->size())));
}
