// The request layer every endpoint family of the document service builds on:
// query encoding, request start and headers, bodies (streamed file, bytes,
// JSON, multipart), status checks and the common request shapes. A family
// brings its paths, its records and, where it has one, its own error parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/multipart.h"
#include "platform/multipart_file.h"

namespace tolvo::client {

// ---------------------------------------------------------------- queries

// Query parameters: one value per key (render) or a list per key (lint,
// calc). Keys are sent in ascending order, a key's values in list order.
using SingleParams = std::map<std::string, std::string>;
using MultiParams = std::map<std::string, std::vector<std::string>>;

// Form encoding of a query component: unreserved characters kept, space as
// "+", everything else percent-encoded in upper case.
std::string queryEscape(std::string_view s);
// "k=v&k=v...": keys in ascending byte order, a key's values in list order;
// empty for an empty query.
std::string encodeQuery(const MultiParams& query);
// Each key with its one value as a list of one.
MultiParams multi(const SingleParams& params);

// ---------------------------------------------------------------- requests

// baseURL + buildPath("v0", suffix), then "?" and the encoded query when the
// query encodes to something.
std::string serviceURL(const Client& c, std::string_view suffix, const MultiParams& query);

// The wrap of a URL that does not parse, for the document endpoints.
inline constexpr std::string_view kBuildingURL = "building URL: %w";

// A request to serviceURL(c, suffix, query), without headers or body, at
// the transfer pace (documents go up and come back: the deadline bounds
// connecting and silences, not the whole). A URL that does not parse fails
// wrapped in urlFailure (uploads use "creating request: %w").
Result<HttpRequest> startRequest(const Client& c, std::string method, std::string_view suffix,
                                 const MultiParams& query, std::string_view urlFailure = kBuildingURL);

// Content-Type (when given) first, then the client's common headers
// (User-Agent, Authorization), then Accept-Language (when a locale is given).
void finishHeaders(const Client& c, HttpRequest& req, std::string_view contentType,
                   std::string_view locale = {});

// A request to an absolute url with the client's headers and, when given,
// body typed contentType. A URL that does not parse fails unwrapped.
Result<HttpRequest> buildRequest(const Client& c, std::string method, std::string url,
                                 const std::optional<std::string>& body = std::nullopt,
                                 std::string_view contentType = "application/json");

// ---------------------------------------------------------------- bodies

// The file at path as a body, opened once: a regular file is streamed from
// that descriptor on every send (a retry, a redirect's replay) and a send
// fails when the file no longer has the size announced; anything else (a
// FIFO, a device) is read whole, at most kMaxDocumentBytes. A missing file, a
// directory or a larger input fails with "cannot open file: %w".
Result<HttpBody> fileBody(const std::string& path);

inline constexpr std::string_view kJSONContentType = "application/json";

// body as compact JSON text, by the program's writer; invalid UTF-8 in
// strings becomes U+FFFD rather than failing. Fails with "marshaling
// request: %w" (a NaN or an infinity).
Result<std::string> jsonBody(const json::Value& body);

struct MultipartPayload {
    std::string body;
    std::string contentType;  // "multipart/form-data; boundary=..."
};

// Writes the part "file" holding the whole file at path (its base name and
// the type by its extension, media_type::detectContentType) to w. Shared by uploads and
// script runs.
Status writeFilePart(multipart::Writer& w, const std::string& path);

// A body of that one "file" part. boundary: tests pass a fixed one; empty
// means a random one.
Result<MultipartPayload> buildMultipartPayload(const std::string& path,
                                               const multipart::BoundarySource& boundary = {});

// A text field of a multipart body: name and value.
using FormField = std::pair<std::string, std::string>;

// An upload's body of that one "file" part, then the text fields in after
// (the exec request of a script run). A regular file is streamed from disk
// (stream set; hashed as it goes when asked); anything else (a FIFO, a
// device) has no length to announce and is read into memory as
// buildMultipartPayload does. Fails as buildMultipartPayload does.
struct UploadPayload {
    HttpBody body;
    std::string contentType;  // "multipart/form-data; boundary=..."
    std::shared_ptr<multipart::FilePartStream> stream;
};
Result<UploadPayload> buildUploadPayload(const std::string& path, const multipart::BoundarySource& boundary = {},
                                         const std::vector<FormField>& after = {});

// ---------------------------------------------------------------- status checks

// Turns a reply with a status the endpoint does not accept into the error
// the caller returns, unwrapped. Takes the status, the body and the
// Retry-After header as received.
using ErrorParser = Error (*)(int status, std::string_view body, std::string_view retryAfter);

// The default parser: the APIError of parseAPIError.
Error serviceError(int status, std::string_view body, std::string_view retryAfter);

// Only 200 is success: anything else, 201 included, becomes parseError's
// error. A failed exchange passes through unchanged.
Result<RawResponse> expectOK(Result<RawResponse> r, ErrorParser parseError = serviceError);
// 200 or 201 is success (the JSON requests of doJSONRequestWith).
Result<RawResponse> expectOKOrCreated(Result<RawResponse> r, ErrorParser parseError = serviceError);

// A parser's failure wrapped in phrase ("parsing lint response: %w", ...).
template <class T>
Result<T> parseReply(Result<T> parsed, const char* phrase) {
    if (!parsed) return fail(std::move(parsed.error()).wrap(phrase));
    return parsed;
}

// ---------------------------------------------------------------- request shapes
// Each goes through doWithRetry with a builder that makes a fresh request
// per attempt, and accepts status 200 only.

// GET of suffix with the query; no body.
Result<RawResponse> get(Client& c, std::string_view suffix, const MultiParams& query,
                        ErrorParser parseError = serviceError);

// POST of a body prepared once and replayed on every attempt, typed
// contentType; Accept-Language when locale is not empty. answerWait: see
// HttpRequest::answerWait (scriptAnswerWait for a script run).
Result<RawResponse> postBytes(Client& c, std::string_view suffix, const MultiParams& query, const std::string& body,
                              std::string_view contentType, std::string_view locale,
                              ErrorParser parseError = serviceError, std::chrono::milliseconds answerWait = {});

// POST of a multipart body prepared once (buildUploadPayload) and replayed
// on every attempt; Accept-Language when locale is not empty.
Result<RawResponse> postPayload(Client& c, std::string_view suffix, const MultiParams& query,
                                const UploadPayload& payload, std::string_view locale,
                                ErrorParser parseError = serviceError, std::chrono::milliseconds answerWait = {});

// How long a script run waits for its answer once sent: the time the
// service is asked to give the script (timeoutMS; 0 when left to the
// service) plus the client's attempt deadline as the margin for the rest.
std::chrono::milliseconds scriptAnswerWait(const Client& c, std::int64_t timeoutMS);

// POST of the file at path, streamed from disk, typed contentType or, when
// that is empty, by the file's extension (media_type::detectContentType).
Result<RawResponse> postFile(Client& c, const std::string& path, std::string_view suffix, const MultiParams& query,
                             std::string_view contentType = {}, ErrorParser parseError = serviceError);

// The JSON exchange behind Client::doJSONRequestWith: body (when given)
// encoded once and sent with Content-Type application/json to baseURL +
// path through run; 200 or 201 is success, any other status parseError's
// error, unwrapped; out (when given) receives the reply as
// json::parseDocument reads it ("parsing response: %w"). A request that
// cannot be created fails as the runner says.
Status jsonRequest(Client& c, Runner run, std::string_view method, std::string_view path,
                   const json::Value* body, json::Value* out, ErrorParser parseError = serviceError);

}  // namespace tolvo::client
