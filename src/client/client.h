// The document service client: one per command run. Every request to the
// service's API goes through its runners (doWithRetry, doOnce).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/api_error.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json/value.h"

namespace tolvo::client {

// One completed exchange, whatever its status.
struct RawResponse {
    int statusCode = 0;
    std::string contentType;  // empty if absent
    std::string retryAfter;   // empty if absent
    std::string body;
};

// Builds a fresh, complete request; called once per attempt.
using RequestBuilder = std::function<Result<HttpRequest>()>;

class Client;
class FileCache;
// doWithRetry or doOnce of the same client.
using Runner = Result<RawResponse> (Client::*)(const RequestBuilder&);

class Client {
public:
    std::string baseURL;  // without trailing "/"
    std::string apiKey;   // the credential; empty: no Authorization header
    std::string authScheme = "Bearer";  // Authorization is "<scheme> <apiKey>"
    std::string orgID;    // empty: unscoped paths
    std::string userAgent = "tolvo-cli/dev";
    std::shared_ptr<Transport> httpClient;
    bool stateless = false;
    // Revision cache of a files-backed client; null when stateless.
    std::shared_ptr<FileCache> cache;

    // Per attempt; <= 0 means 60 s. What it bounds is the request's pace:
    // the whole exchange, or connecting and each silence of a transfer.
    std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
    // The largest reply body held in memory; 0 keeps each request's own
    // limit (kDefaultMaxReplyBytes unless it says otherwise).
    std::uint64_t maxReplyBytes = 0;
    int maxAttempts = 3;                                                 // < 1 means 1
    std::chrono::nanoseconds baseBackoff = std::chrono::milliseconds(200);  // <= 0 means 200 ms
    std::chrono::nanoseconds maxBackoff = std::chrono::seconds(2);          // <= 0 means 2 s
    // Every back-off pause; a failure (Ctrl-C) ends the run with that error.
    // Empty: an interruptible pause of the calling thread.
    std::function<Status(std::chrono::nanoseconds)> sleep;
    // Uniform integer in [0, n) for full jitter; empty: no jitter.
    std::function<std::int64_t(std::int64_t)> randInt63n;
    // Turns a Retry-After date into a delay; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;

    // "/" + version [+ "/orgs/" + OrgID] + suffix.
    std::string buildPath(std::string_view version, std::string_view suffix) const;
    // User-Agent (trimmed, "tolvo-cli/dev" when blank) and, with a key,
    // Authorization "<authScheme> <key>"; the key never appears in a
    // message built from a reply.
    void setCommonHeaders(HttpRequest& req) const;

    // Up to maxAttempts attempts with back-off on time-outs and on 408, 429,
    // 500, 502, 503, 504. Any status is returned as a RawResponse; a reply
    // whose Retry-After asks for more than 60 s is returned at once.
    Result<RawResponse> doWithRetry(const RequestBuilder& build);
    // One attempt, never retried.
    Result<RawResponse> doOnce(const RequestBuilder& build);
    // The sender under both runners: req once, within the attempt deadline
    // and the reply cap, any status returned. A failed exchange comes back
    // as it is, for callers that word it themselves.
    Result<RawResponse> send(HttpRequest req);

    // Sends body (when given) as JSON to baseURL + path through run; a reply
    // other than 200/201 becomes an APIError (unwrapped); out (when given)
    // receives the decoded reply (json::parseDocument).
    Status doJSONRequestWith(Runner run, std::string_view method, std::string_view path,
                             const json::Value* body, json::Value* out);
    // The same into a typed record, read from the reply by the record's
    // fromJSON(const json::Value&, T&) -> Status, found by argument lookup.
    template <class T>
    Status doJSONRequestWith(Runner run, std::string_view method, std::string_view path,
                             const json::Value* body, T* out);

    // Pause after attempt n: exactly a usable Retry-After, else the jittered,
    // capped exponential back-off.
    Status sleepWithBackoff(int attempt, std::string_view retryAfter);

    // requestTimeout as the transport takes it (60 s when not positive).
    std::chrono::milliseconds attemptTimeout() const;

private:
    // One send of req with the client's deadline and reply cap.
    Result<HttpResponse> attempt(HttpRequest& req);
    // Whether a Retry-After asks for a pause beyond the longest obeyed (60 s).
    bool retryAfterTooLong(std::string_view retryAfter) const;
};

// What a client is built from; everything else takes the defaults above.
struct ClientOptions {
    std::string baseURL;  // trailing "/" dropped
    std::string apiKey;
    std::string orgID;
    bool stateless = false;
    std::string userAgent;  // empty: the default above
    // What every request travels on; the run context makes it (a curl
    // transport, with the persistent cookie jar when files-backed; tests pass
    // a fake). Null: every request fails with "no HTTP client".
    std::shared_ptr<Transport> transport;
};

// The one way to build a client: the options over the defaults above, with
// the revision cache when files-backed, back-off pauses that Ctrl-C ends,
// full jitter and the system clock.
Client newClient(ClientOptions options);

// A client for single exchanges outside the document service's pipeline
// (management calls, the version check): one attempt within limit, no
// credential, the program's User-Agent, over transport as it is (the run
// context's plain one keeps no cookies).
Client plainClient(Transport& transport, std::chrono::milliseconds limit);

// Retry-After as a delay: whole seconds (any number of digits; beyond the
// range the largest delay), or an HTTP date (IMF-fixdate, RFC 850, asctime)
// measured from now. Empty when not positive or not parsable.
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

template <class T>
Status Client::doJSONRequestWith(Runner run, std::string_view method, std::string_view path,
                                 const json::Value* body, T* out) {
    json::Value reply;
    TRY(doJSONRequestWith(run, method, path, body, out != nullptr ? &reply : nullptr));
    if (out == nullptr) return {};
    TRY(fromJSON(std::as_const(reply), *out), "parsing response: %w");
    return {};
}

}  // namespace tolvo::client
