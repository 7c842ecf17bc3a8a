/*
 * Builds and sends the document service's requests: query encoding, URL assembly, headers, bodies
 * built from files and JSON, and the status checks. Each request shape hands doWithRetry a builder
 * that calls startRequest and finishHeaders again on every attempt, while the body or payload is
 * built once outside it and shared by all attempts. A regular file is opened once and streamed
 * from its descriptor; a FIFO or device is read into memory under kMaxDocumentBytes. expectOK and
 * expectOKOrCreated turn every other status into the error the caller's parser builds.
 */
#include "client/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "client/api_error.h"
#include "client/limits.h"
#include "platform/fs.h"
#include "platform/media_type.h"
#include "platform/multipart_file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace tolvo::client {

// ---------------------------------------------------------------- queries

std::string queryEscape(std::string_view s) {
    // Escapes per byte: the unreserved set is kept, a space becomes '+', and anything else becomes
    // %XX in upper-case hex, so "a b/é" gives "a+b%2F%C3%A9".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High nibble first, then low: '/' (0x2F) gives "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The map's order is ascending byte order.
std::string encodeQuery(const MultiParams& query) {
    std::string out;
    // Keys come in map order, and each value is repeated under its key: {"a":["1","2"]} gives
    // "a=1&a=2", and a key with an empty value list writes nothing.
    for (const auto& [key, values] : query) {
        for (const auto& v : values) {
            // '&' goes only between pairs, so an empty map yields an empty string.
            if (!out.empty()) out += '&';
            out += queryEscape(key);
            out += '=';
            out += queryEscape(v);
        }
    }
    return out;
}

MultiParams multi(const SingleParams& params) {
    MultiParams m;
    for (const auto& [k, v] : params) m[k] = {v};
    return m;
}

// ---------------------------------------------------------------- requests

std::string serviceURL(const Client& c, std::string_view suffix, const MultiParams& query) {
    std::string url = c.baseURL + c.buildPath("v0", suffix);
    std::string q = encodeQuery(query);
    // An empty query adds no '?' to the URL.
    if (!q.empty()) url += "?" + q;
    return url;
}

Result<HttpRequest> startRequest(const Client& c, std::string method, std::string_view suffix,
                                 const MultiParams& query, std::string_view urlFailure) {
    // The method is always a valid one here, so only the URL can be at fault.
    auto req = newRequest(std::move(method), serviceURL(c, suffix, query));
    // Its failure is wrapped with urlFailure, the text the caller chose for a URL that cannot be
    // used.
    if (!req) return fail(std::move(req.error()).wrap(std::string(urlFailure)));
    req->pace = Pace::Transfer;
    return req;
}

void finishHeaders(const Client& c, HttpRequest& req, std::string_view contentType, std::string_view locale) {
    // An empty content type or locale adds no header.
    if (!contentType.empty()) req.setHeader("Content-Type", std::string(contentType));
    c.setCommonHeaders(req);
    if (!locale.empty()) req.setHeader("Accept-Language", std::string(locale));
}

Result<HttpRequest> buildRequest(const Client& c, std::string method, std::string url,
                                 const std::optional<std::string>& body, std::string_view contentType) {
    TRY_ASSIGN(HttpRequest req, newRequest(std::move(method), std::move(url)));
    if (body) req.body = *body;
    // Content-Type is set only when there is a body, so a request without one never carries it,
    // even when contentType was given.
    finishHeaders(c, req, body ? contentType : std::string_view());
    return req;
}

// ---------------------------------------------------------------- bodies

namespace {

// The size is the one fstat saw on this descriptor, the length the stream announces for the body.
struct RegularFile {
    fs::UniqueFd fd;
    std::uint64_t size = 0;
};

// The regular file at path, opened once for a body that is then read from
// this descriptor on every attempt: a file replaced under its name meanwhile
// is never mixed in. Nothing when path is no regular file (or has no status:
// the caller's own open says why). Opened without blocking, so a FIFO
// swapped in after the check is refused by the second look, not waited on.
Result<std::optional<RegularFile>> openRegular(const std::string& path) {
    struct stat st;
    // No regular file, or no status, is not an error here: the empty result sends callers to their
    // fallback.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<RegularFile>();
    // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY stops a terminal from
    // becoming the controlling one.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(fs::osError("open", path, errno));
    // The descriptor itself is checked again, so a path swapped between stat and open is caught
    // here.
    if (::fstat(fd.get(), &st) != 0) return fail(fs::osError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file (" + fs::fileKind(st.st_mode) + ")");
    return std::optional<RegularFile>(RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)});
}

}  // namespace

Result<HttpBody> fileBody(const std::string& path) {
    TRY_ASSIGN(std::optional<RegularFile> file, openRegular(path), "cannot open file: %w");
    if (file) {
        // Empty head and tail: the stream sends the file's bytes alone, with no multipart framing.
        auto stream = std::make_shared<multipart::FilePartStream>("", "", std::move(file->fd), file->size, path);
        return HttpBody(StreamBody{std::move(stream)});
    }
    // A FIFO or a device announces no length: read whole, bounded.
    TRY_ASSIGN(std::string bytes, fs::readFileBounded(path, kMaxDocumentBytes), "cannot open file: %w");
    return HttpBody(std::move(bytes));
}

Result<std::string> jsonBody(const json::Value& body) {
    TRY_ASSIGN(std::string text, json::jsonCompactString(body), "marshaling request: %w");
    return text;
}

Status writeFilePart(multipart::Writer& w, const std::string& path) {
    TRY_ASSIGN(fs::InputFile f, fs::InputFile::open(path), "cannot open file: %w");
    // regularSize gives a size only for a regular file; the reserve adds 512 bytes beyond it, for
    // the part's headers and the closing boundary.
    auto size = f.regularSize();
    if (size) w.reserve(static_cast<std::size_t>(*size) + 512);
    w.createFormFile("file", fs::baseName(path), media_type::detectContentType(path));
    // What announces no length (a FIFO, a device) is held to the bound.
    std::uint64_t taken = 0;
    bool tooLarge = false;
    TRY(f.readWhile([&](std::string_view chunk) {
        taken += chunk.size();
        // Only input without a size is bounded; a regular file is taken whole. The chunk that
        // takes the total past kMaxDocumentBytes is never written.
        if (!size && taken > kMaxDocumentBytes) {
            tooLarge = true;
            // Returning false stops readWhile; the flag tells this stop apart from a read failure.
            return false;
        }
        w.write(chunk);
        return true;
    }),
        "writing file to form: %w");
    if (tooLarge) return fail("writing file to form: read " + path + ": larger than " + fs::sizeText(kMaxDocumentBytes));
    return {};
}

Result<MultipartPayload> buildMultipartPayload(const std::string& path, const multipart::BoundarySource& boundary) {
    // The whole form, file included, is built in memory.
    multipart::Writer w(boundary);
    TRY(writeFilePart(w, path));
    MultipartPayload p;
    p.contentType = w.formDataContentType();
    p.body = w.close();
    return p;
}

Result<UploadPayload> buildUploadPayload(const std::string& path, const multipart::BoundarySource& boundary,
                                         const std::vector<FormField>& after) {
    // Only a regular file is opened here: opening a device can have effects
    // of its own, and the fallback below opens the path once more.
    TRY_ASSIGN(std::optional<RegularFile> file, openRegular(path), "cannot open file: %w");
    if (file) {
        multipart::Writer w(boundary);
        w.createFormFile("file", fs::baseName(path), media_type::detectContentType(path));
        // head is what the writer holds so far: the form's opening and the file part's headers.
        std::string head = w.bytes();
        for (const auto& [name, value] : after) w.writeField(name, value);
        UploadPayload p;
        p.contentType = w.formDataContentType();
        // Closing writes the trailing fields and boundary after head, and substr keeps only those,
        // so the stream sends head, then the file's bytes read from the descriptor, then tail.
        std::string tail = w.close().substr(head.size());
        p.stream = std::make_shared<multipart::FilePartStream>(std::move(head), std::move(tail),
                                                                std::move(file->fd), file->size, path);
        p.body = StreamBody{p.stream};
        return p;
    }
    // Not a regular file, or no status: the in-memory body, with its errors.
    multipart::Writer w(boundary);
    // The in-memory path keeps writeFilePart's bound and error texts.
    TRY(writeFilePart(w, path));
    for (const auto& [name, value] : after) w.writeField(name, value);
    UploadPayload p;
    p.contentType = w.formDataContentType();
    p.body = w.close();
    return p;
}

// ---------------------------------------------------------------- status checks

Error serviceError(int status, std::string_view body, std::string_view retryAfter) {
    return Error::of<APIError>(parseAPIError(status, body, retryAfter));
}

Result<RawResponse> expectOK(Result<RawResponse> r, ErrorParser parseError) {
    // A failed exchange is passed on untouched; only 200 counts as success, so even 201 or 204
    // fails.
    if (!r) return r;
    if (r->statusCode != 200) return fail(parseError(r->statusCode, r->body, r->retryAfter));
    return r;
}

Result<RawResponse> expectOKOrCreated(Result<RawResponse> r, ErrorParser parseError) {
    if (!r) return r;
    // Also accepts 201.
    if (r->statusCode != 200 && r->statusCode != 201) return fail(parseError(r->statusCode, r->body, r->retryAfter));
    return r;
}

// ---------------------------------------------------------------- request shapes

Result<RawResponse> get(Client& c, std::string_view suffix, const MultiParams& query, ErrorParser parseError) {
    // The builder runs again on every attempt, so each attempt gets a fresh request.
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
                        TRY_ASSIGN(HttpRequest req, startRequest(c, "GET", suffix, query));
                        finishHeaders(c, req, "");
                        return req;
                    }),
                    parseError);
}

std::chrono::milliseconds scriptAnswerWait(const Client& c, std::int64_t timeoutMS) {
    // A zero or negative timeoutMS counts as 0: 5000 with a 30-second attempt timeout gives 35
    // seconds.
    return std::chrono::milliseconds(timeoutMS > 0 ? timeoutMS : 0) + c.attemptTimeout();
}

Result<RawResponse> postBytes(Client& c, std::string_view suffix, const MultiParams& query, const std::string& body,
                              std::string_view contentType, std::string_view locale, ErrorParser parseError,
                              std::chrono::milliseconds answerWait) {
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
                        TRY_ASSIGN(HttpRequest req, startRequest(c, "POST", suffix, query));
                        req.answerWait = answerWait;
                        // The same body text is copied into each attempt's request.
                        req.body = body;
                        finishHeaders(c, req, contentType, locale);
                        return req;
                    }),
                    parseError);
}

Result<RawResponse> postPayload(Client& c, std::string_view suffix, const MultiParams& query,
                                const UploadPayload& payload, std::string_view locale, ErrorParser parseError,
                                std::chrono::milliseconds answerWait) {
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
                        TRY_ASSIGN(HttpRequest req, startRequest(c, "POST", suffix, query));
                        req.answerWait = answerWait;
                        req.body = payload.body;
                        finishHeaders(c, req, payload.contentType, locale);
                        return req;
                    }),
                    parseError);
}

Result<RawResponse> postFile(Client& c, const std::string& path, std::string_view suffix, const MultiParams& query,
                             std::string_view contentType, ErrorParser parseError) {
    // An explicit content type wins; an empty one is detected from the path.
    const std::string type = contentType.empty() ? media_type::detectContentType(path) : std::string(contentType);
    // Opened once: every attempt sends from the descriptor checked here.
    // Its failure reads as a request that could not be created, as ever.
    TRY_ASSIGN(HttpBody body, fileBody(path), "creating request: %w");
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
                        TRY_ASSIGN(HttpRequest req, startRequest(c, "POST", suffix, query));
                        req.body = body;
                        finishHeaders(c, req, type);
                        return req;
                    }),
                    parseError);
}

Status jsonRequest(Client& c, Runner run, std::string_view method, std::string_view path,
                   const json::Value* body, json::Value* out, ErrorParser parseError) {
    // Encoded once, replayed on every attempt.
    std::optional<std::string> encoded;
    if (body != nullptr) {
        TRY_ASSIGN(encoded, jsonBody(*body));
    }
    // The path is appended to baseURL as it stands, without the "v0" prefix or query encoding that
    // serviceURL adds.
    const std::string url = c.baseURL + std::string(path);
    RequestBuilder build = [&] { return buildRequest(c, std::string(method), url, encoded); };
    // run is a pointer to a Client member that chooses how the request is sent; 200 and 201 both
    // count as success.
    TRY_ASSIGN(RawResponse resp, expectOKOrCreated((c.*run)(build), parseError));
    if (out != nullptr) {
        // The body is parsed only when the caller asked for the reply.
        TRY_ASSIGN(*out, json::parseDocument(resp.body), "parsing response: %w");
    }
    return {};
}

}  // namespace tolvo::client
