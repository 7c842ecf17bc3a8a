// HTTP over libcurl: request and response records, the transport interface
// the service client sends through, and its curl implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tolvo {

// A failed exchange: nothing usable came back.
class TransportError final : public Cause {
public:
    enum class Kind { Timeout, Cancelled, Refused, Resolve, Tls, TooLarge, Other };

    TransportError(Kind what, std::string peerDetail, bool whileReading = false,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds::zero())
        : kind(what), detail(std::move(peerDetail)), duringRead(whileReading), limit(deadline) {}

    // "connection refused (127.0.0.1:1)", "request timed out after 60s
    // (api.example.com:443)", "interrupted", "response body larger than
    // 128 MiB (api.example.com:443)", ...
    std::string text() const override;

    Kind kind;
    std::string detail;  // usually the peer's host:port, plus curl's reason where useful
    bool duringRead;     // the final reply's headers had arrived: the body read failed
    std::chrono::milliseconds limit;  // the deadline that expired (timeouts only)
    std::uint64_t maxBytes = 0;       // the body limit passed (TooLarge only)
    // The whole request, body included, had gone out: the peer may have
    // acted on it even though no answer came back.
    bool requestSent = false;
};

// The TransportError for a transfer curl ended with code (a CURLcode):
// peer is "host:port", why curl's own words, limit the deadline that applied.
TransportError curlTransportError(int code, const std::string& peer, const std::string& why,
                                  std::chrono::milliseconds limit, bool duringRead = false);
Error curlTransferError(int code, const std::string& peer, const std::string& why, std::chrono::milliseconds limit,
                        bool duringRead = false);

// True when the error is, or wraps, a Ctrl-C cancellation.
bool isCancellation(const Error& e);

struct HttpHeader {
    std::string name;
    std::string value;
};

// A body streamed from a local file, reopened for every send so a redirect
// (307/308) or a retry can replay it.
struct FileBody {
    std::string path;
    std::uint64_t size = 0;
};

// A body produced on the fly, of a length known before its first byte, so
// it goes out with Content-Length and is never held whole in memory. The
// transport rewinds it before every send and again when a redirect
// (307/308) replays it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The exact number of bytes a full pass produces.
    virtual std::uint64_t size() const = 0;
    // Back to the first byte.
    virtual void rewind() = 0;
    // Up to n bytes into buf; 0 only once the pass is complete. An error
    // ends the exchange, its text as the TransportError's detail.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct StreamBody {
    std::shared_ptr<BodyStream> stream;
};

using HttpBody = std::variant<std::monostate, std::string, FileBody, StreamBody>;

// The largest reply body read into memory unless a request says otherwise:
// well above the largest legitimate reply, a workbook of the service's
// largest accepted size (25 MiB, client::kMaxDocumentBytes) in base64 (about 34 MB) with
// room for the script output and images beside it.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = std::uint64_t(128) << 20;

// Where the body of a reply goes instead of memory: written to fd as it
// arrives, never held whole. path only names the file in errors. fd -1
// drops the body unread.
struct ReplyBodyFile {
    int fd = -1;
    std::string path;
};

// Called once the final reply's headers are in, with its status and
// Content-Type, before any of its body: says where the body goes. An error
// ends the exchange with that error.
using ReplyBodyOpener = std::function<Result<ReplyBodyFile>(int status, const std::string& contentType)>;

// What the deadline given to Transport::send bounds.
enum class Pace {
    // The whole exchange, connecting to the reply's last byte: small calls
    // whose replies are short.
    Whole,
    // Connecting, and every silence (no byte moving either way): a document
    // that keeps moving, up or down, may take as long as the link needs.
    Transfer,
};

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order
    HttpBody body;
    // A longer reply body fails the exchange (TransportError::Kind::TooLarge)
    // as soon as it passes the limit, so memory never holds more.
    std::uint64_t maxReplyBytes = kDefaultMaxReplyBytes;
    // When set, the final reply's body goes where this says (see
    // ReplyBodyOpener) and HttpResponse::body stays empty; maxReplyBytes
    // bounds what is written. A failed write ends the exchange with its
    // error ("write <path>: no space left on device").
    ReplyBodyOpener replyBodyTo;
    // Ask for every content encoding the transport can decode and take the
    // reply's body decoded; maxReplyBytes then bounds the decoded bytes.
    // Without it nothing is asked for and a body comes as it was sent.
    bool decodeContent = false;
    Pace pace = Pace::Whole;
    // Transfer pace: the longest wait between the request's last byte and
    // the reply's first when that is longer than the deadline (a script
    // the service may run for that long).
    std::chrono::milliseconds answerWait{0};
    // Whether sending it again after it went out whole does no harm (the
    // retry runner reads it): false where the service would keep a second
    // result of the same work.
    bool repeatable = true;

    // Replaces every header of that name (compared ignoring case), or appends.
    void setHeader(std::string_view name, std::string value);
    // The first header of that name, or null.
    const std::string* header(std::string_view name) const;
};

// A request with a method and an absolute http(s) URL; a malformed URL fails
// here (url::InvalidURL) rather than at send time.
Result<HttpRequest> newRequest(std::string method, std::string url);

struct HttpResponse {
    int status = 0;
    std::string contentType;  // of the final hop, raw; empty when absent
    std::string retryAfter;   // of the final hop, raw; empty when absent
    std::string body;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one request (following redirects) and reads the whole reply.
    // timeout bounds the exchange as req.pace says; zero means no bound.
    // Any status is a success here; failures are TransportError values.
    virtual Result<HttpResponse> send(const HttpRequest& req, std::chrono::milliseconds timeout) = 0;
};

// COOKIE JAR HOOK: a store that keeps cookies beyond the process. The
// transport's own engine does the RFC 6265 parsing, matching and sending;
// the store seeds it and keeps what it reports, so this layer needs none of
// the store's types. Cookies travel as Netscape cookie-file lines.
class CookieHook {
public:
    virtual ~CookieHook() = default;
    // Saved cookies, loaded into the engine before the transport's first
    // request.
    virtual std::vector<std::string> savedCookieLines() = 0;
    // Every cookie the engine holds once the saved lines went in.
    virtual void onSeeded(const std::vector<std::string>& engineLines) = 0;
    // Every cookie the engine holds after one reply (one redirect hop) that
    // carried Set-Cookie, with the URL that hop requested. Must not fail.
    virtual void onEngineCookies(const std::string& url, const std::vector<std::string>& engineLines) = 0;
};

// One curl handle for the whole command, so connections are reused.
class CurlTransport final : public Transport {
public:
    CurlTransport();
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Result<HttpResponse> send(const HttpRequest& req, std::chrono::milliseconds timeout) override;

    // COOKIE JAR HOOK: turns on curl's in-memory cookie engine for this
    // handle, seeded from and reporting to hook. Without a hook the
    // transport neither sends nor keeps cookies.
    void setCookieHook(std::shared_ptr<CookieHook> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo
