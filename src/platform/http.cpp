#include "platform/http.h"
#include "platform/http_header.h"

#include "platform/curl_lazy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/progress.h"
#include "platform/redact.h"
#include "platform/trace.h"
#include "platform/url.h"
#include "platform/text.h"

namespace tolvo {

namespace {

char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

// "60s", "1.5s", "300ms": short enough for an error line.
std::string formatLimit(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

// "128 MiB", "64 KiB", "1000 bytes".
std::string formatBytes(std::uint64_t n) {
    if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
    if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
    return fmt::format("{} bytes", n);
}

bool isSslError(CURLcode c) {
    switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// "host:port" of a URL, for error details; the URL itself when it does not parse.
std::string hostPort(const char* text) {
    if (text == nullptr) return "";
    auto u = url::parse(text, {.anyScheme = false});
    if (!u || u->host.empty() || u->portOrDefault.empty()) return text;
    return url::hostInURL(*u, false) + ":" + u->portOrDefault;
}

bool validHeaderText(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}


// The body of one send: replayable from the start when curl seeks back for a
// redirect re-send.
struct BodySource {
    const std::string* bytes = nullptr;
    size_t pos = 0;
    std::FILE* file = nullptr;
    BodyStream* stream = nullptr;
    std::string path;
    std::string readError;  // set when reading the file failed

    ~BodySource() {
        if (file != nullptr) std::fclose(file);
    }
};

// The engine's cookies after one hop that set some, with the URL that hop
// requested.
struct CookieReport {
    std::string url;
    std::vector<std::string> lines;
};

// Every cookie the engine holds, as Netscape cookie-file lines.
std::vector<std::string> engineCookieLines(CURL* easy) {
    curl_slist* list = nullptr;
    std::vector<std::string> lines;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
    for (curl_slist* l = list; l != nullptr; l = l->next) lines.emplace_back(l->data);
    curl_slist_free_all(list);
    return lines;
}

// What the callbacks gather during one send.
struct Exchange {
    HttpResponse resp;
    int hopStatus = 0;
    bool sawContentType = false;
    bool sawRetryAfter = false;
    bool sawLocation = false;
    bool finalHeadersDone = false;
    std::uint64_t maxBody = 0;
    bool tooLarge = false;  // the body passed maxBody; the read was stopped
    std::uint64_t written = 0;  // body bytes written to the sink
    // The last time a byte moved either way (headers included), and the
    // counters that showed it: what the transfer pace's silence limit reads.
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_off_t lastUp = 0;
    curl_off_t lastDown = 0;
    bool replyStarted = false;  // a byte of the reply (a status line) is in
    BodySource body;
    // The body-to-file mode: asked where the final reply's body goes once
    // its headers are in; a failure to open or write ends the exchange.
    const ReplyBodyOpener* opener = nullptr;
    std::optional<ReplyBodyFile> sink;
    std::optional<Error> sinkError;
    // Cookie watching, only when a cookie hook is attached.
    CURL* easy = nullptr;
    bool watchCookies = false;
    std::optional<std::string> cookieHopURL;  // this hop carried Set-Cookie
    std::vector<CookieReport> cookieReports;
    // Progress of a long transfer, erased when the exchange ends.
    progress::Meter meter;

    // The engine has taken a hop's cookies once its header block ends (or
    // the exchange does): read them then.
    void reportCookies() {
        if (!cookieHopURL) return;
        cookieReports.push_back({std::move(*cookieHopURL), engineCookieLines(easy)});
        cookieHopURL.reset();
    }
};

extern "C" size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
    auto* x = static_cast<Exchange*>(userdata);
    size_t len = size * n;
    x->lastMove = std::chrono::steady_clock::now();
    x->replyStarted = true;
    const HeaderLine line = readHeaderLine(std::string_view(buf, len));

    if (line.kind == HeaderLine::Kind::StatusLine) {
        // A new status line: a redirect hop or an interim reply. Only the
        // final hop's headers count.
        x->resp.contentType.clear();
        x->resp.retryAfter.clear();
        x->sawContentType = x->sawRetryAfter = x->sawLocation = false;
        x->finalHeadersDone = false;
        x->reportCookies();
        x->hopStatus = line.status;
        return len;
    }
    if (line.kind == HeaderLine::Kind::End) {
        // End of a header block. A 3xx with a Location is followed; anything
        // else from 200 up is the reply whose body comes next.
        int s = x->hopStatus;
        bool followed = x->sawLocation && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
        if (s >= 200 && !followed) x->finalHeadersDone = true;
        x->reportCookies();
        if (x->finalHeadersDone && x->opener != nullptr && !x->sink) {
            auto sink = (*x->opener)(s, x->resp.contentType);
            if (!sink) {
                x->sinkError = std::move(sink.error());
                return 0;  // curl ends the transfer
            }
            x->sink = std::move(*sink);
        }
        return len;
    }
    if (line.kind != HeaderLine::Kind::Field) return len;
    const std::string_view name = line.name;
    if (equalsIgnoreCase(name, "Content-Type")) {
        if (!x->sawContentType) x->resp.contentType = std::string(line.value);
        x->sawContentType = true;
    } else if (equalsIgnoreCase(name, "Retry-After")) {
        if (!x->sawRetryAfter) x->resp.retryAfter = std::string(line.value);
        x->sawRetryAfter = true;
    } else if (equalsIgnoreCase(name, "Location")) {
        x->sawLocation = true;
    }
    // COOKIE JAR HOOK: curl keeps the cookie itself; the hook learns what
    // the engine made of it at the end of the hop, with the URL of this hop
    // (curl moves the effective URL on only when it follows a redirect, so
    // here it is still this hop's).
    if (x->watchCookies && !x->cookieHopURL && equalsIgnoreCase(name, "Set-Cookie")) {
        char* url = nullptr;
        curl_easy_getinfo(x->easy, CURLINFO_EFFECTIVE_URL, &url);
        x->cookieHopURL = url != nullptr ? url : "";
    }
    return len;
}

extern "C" size_t onBody(char* buf, size_t size, size_t n, void* userdata) {
    auto* x = static_cast<Exchange*>(userdata);
    const size_t len = size * n;
    if (x->opener != nullptr) {
        // Nothing asked for (an interim or redirect body) or dropped: skipped.
        if (!x->sink || x->sink->fd < 0) return len;
        if (len > x->maxBody - x->written) {
            x->tooLarge = true;
            return 0;
        }
        x->written += len;
        if (auto w = fs::writeAll(x->sink->fd, std::string_view(buf, len), x->sink->path); !w) {
            x->sinkError = std::move(w.error());
            return 0;
        }
        return len;
    }
    std::string& body = x->resp.body;
    if (len > x->maxBody - body.size()) {
        // Stopping here keeps memory at the limit; curl ends the transfer
        // with a write error, reported as TooLarge.
        x->tooLarge = true;
        return 0;
    }
    if (body.empty()) {
        // One allocation when the length is announced (and allowed).
        curl_off_t announced = -1;
        if (curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= x->maxBody)
            body.reserve(static_cast<size_t>(announced));
    }
    body.append(buf, len);
    return len;
}

extern "C" size_t onRead(char* buf, size_t size, size_t n, void* userdata) {
    auto* b = static_cast<BodySource*>(userdata);
    size_t room = size * n;
    if (b->bytes != nullptr) {
        size_t left = b->bytes->size() - b->pos;
        size_t k = left < room ? left : room;
        std::memcpy(buf, b->bytes->data() + b->pos, k);
        b->pos += k;
        return k;
    }
    if (b->stream != nullptr) {
        auto k = b->stream->read(buf, room);
        if (!k) {
            b->readError = k.error().text();
            return CURL_READFUNC_ABORT;
        }
        return *k;
    }
    if (b->file != nullptr) {
        size_t k = std::fread(buf, 1, room, b->file);
        if (k < room && std::ferror(b->file)) {
            b->readError = fmt::format("reading {}: {}", b->path, std::strerror(errno));
            return CURL_READFUNC_ABORT;
        }
        return k;
    }
    return 0;
}

extern "C" int onSeek(void* userdata, curl_off_t offset, int origin) {
    auto* b = static_cast<BodySource*>(userdata);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (b->bytes != nullptr) {
        if (static_cast<size_t>(offset) > b->bytes->size()) return CURL_SEEKFUNC_FAIL;
        b->pos = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
    if (b->stream != nullptr) {
        // Only a replay from the start is ever asked for.
        if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
        b->stream->rewind();
        return CURL_SEEKFUNC_OK;
    }
    if (b->file != nullptr) {
        if (fseeko(b->file, static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
        return CURL_SEEKFUNC_OK;
    }
    return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

extern "C" int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
    if (interrupted()) return 1;
    auto* x = static_cast<Exchange*>(userdata);
    if (ulnow != x->lastUp || dlnow != x->lastDown) {
        x->lastUp = ulnow;
        x->lastDown = dlnow;
        x->lastMove = std::chrono::steady_clock::now();
    }
    auto bytes = [](curl_off_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t(0); };
    x->meter.update(bytes(ulnow), bytes(ultotal), bytes(dlnow), bytes(dltotal));
    return 0;
}

// What the request trace tells of one exchange, gathered from what curl
// sends and receives (headers inspected by name, never shown).
struct TraceTap {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool authorization = false;
    bool cookie = false;
    bool setCookie = false;
    long redirects = 0;
};

bool hasHeaderLine(std::string_view block, std::string_view name) {
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(at, end - at);
        if (line.size() > name.size() && line[name.size()] == ':' && equalsIgnoreCase(line.substr(0, name.size()), name))
            return true;
        at = end + 1;
    }
    return false;
}

extern "C" int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userdata) {
    auto* tap = static_cast<TraceTap*>(userdata);
    std::string_view bytes(data, size);
    switch (type) {
    case CURLINFO_HEADER_OUT:
        tap->sent += size;
        tap->authorization = tap->authorization || hasHeaderLine(bytes, "Authorization");
        tap->cookie = tap->cookie || hasHeaderLine(bytes, "Cookie");
        break;
    case CURLINFO_DATA_OUT:
        tap->sent += size;
        break;
    case CURLINFO_HEADER_IN:
        tap->received += size;
        tap->setCookie = tap->setCookie || hasHeaderLine(bytes, "Set-Cookie");
        break;
    case CURLINFO_DATA_IN:
        tap->received += size;
        break;
    default:
        break;
    }
    return 0;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

std::string TransportError::text() const {
    std::string phrase;
    switch (kind) {
    case Kind::Timeout:
        phrase = "request timed out";
        if (limit > std::chrono::milliseconds::zero()) phrase += " after " + formatLimit(limit);
        break;
    case Kind::Cancelled:
        return "interrupted";
    case Kind::Refused:
        phrase = "connection refused";
        break;
    case Kind::Resolve:
        phrase = "could not resolve host";
        break;
    case Kind::Tls:
        phrase = "TLS failure";
        break;
    case Kind::TooLarge:
        phrase = "response body larger than " + formatBytes(maxBytes);
        break;
    case Kind::Other:
        phrase = "request failed";
        break;
    }
    if (detail.empty()) return phrase;
    return phrase + " (" + detail + ")";
}

TransportError curlTransportError(int code, const std::string& peer, const std::string& why,
                                  std::chrono::milliseconds limit, bool duringRead) {
    using Kind = TransportError::Kind;
    const auto result = static_cast<CURLcode>(code);
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
        return TransportError(Kind::Timeout, peer, duringRead, limit);
    case CURLE_COULDNT_CONNECT:
        return TransportError(Kind::Refused, peer, duringRead);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return TransportError(Kind::Resolve, peer.substr(0, peer.rfind(':')), duringRead);
    default:
        break;
    }
    if (isSslError(result)) return TransportError(Kind::Tls, peer + ": " + why, duringRead);
    return TransportError(Kind::Other, peer + ": " + why, duringRead);
}

Error curlTransferError(int code, const std::string& peer, const std::string& why, std::chrono::milliseconds limit,
                        bool duringRead) {
    return Error::of<TransportError>(curlTransportError(code, peer, why, limit, duringRead));
}

bool isCancellation(const Error& e) {
    if (e.is<InterruptedError>()) return true;
    auto* t = e.as<TransportError>();
    return t != nullptr && t->kind == TransportError::Kind::Cancelled;
}

HeaderLine readHeaderLine(std::string_view raw) {
    HeaderLine h;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.starts_with("HTTP/")) {
        h.kind = HeaderLine::Kind::StatusLine;
        auto sp = raw.find(' ');
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < raw.size() && i < sp + 4; ++i) {
                if (raw[i] < '0' || raw[i] > '9') break;
                h.status = h.status * 10 + (raw[i] - '0');
            }
        }
        return h;
    }
    if (raw.empty()) {
        h.kind = HeaderLine::Kind::End;
        return h;
    }
    auto colon = raw.find(':');
    if (colon == std::string_view::npos) return h;
    h.kind = HeaderLine::Kind::Field;
    h.name = raw.substr(0, colon);
    h.value = text::trim(raw.substr(colon + 1), " \t\r\n");
    return h;
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
    bool placed = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (equalsIgnoreCase(it->name, name)) {
            if (!placed) {
                it->value = std::move(value);
                placed = true;
                ++it;
            } else {
                it = headers.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!placed) headers.push_back({std::string(name), std::move(value)});
}

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoreCase(h.name, name)) return &h.value;
    return nullptr;
}

Result<HttpRequest> newRequest(std::string method, std::string url) {
    if (method.empty()) return fail("invalid method \"\"");
    for (char c : method)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return fail(fmt::format("invalid method \"{}\"", method));
    auto u = url::parse(url);
    if (!u) {
        if (!u.error().is<url::InvalidURL>()) return fail(u.error());
        return failWith<url::InvalidURL>(fmt::format("invalid URL \"{}\": {}", url, u.error().causeText()));
    }
    if (u->scheme != "http" && u->scheme != "https")
        return failWith<url::InvalidURL>(fmt::format("invalid URL \"{}\": unsupported scheme \"{}\"", url, u->scheme));
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

struct CurlTransport::Impl {
    CURL* easy = nullptr;
    std::shared_ptr<CookieHook> cookies;
    bool cookiesSeeded = false;
    bool cookieEngineOn = false;
    // A multi handle around the one easy handle: the wait can then include
    // the Ctrl-C pipe, so an interrupt ends a request at once rather than at
    // curl's next progress tick. The connection cache lives here.
    CURLM* multi = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Set while a traced exchange runs.
    TraceTap* tap = nullptr;

    // One send, untraced.
    Result<HttpResponse> exchange(const HttpRequest& req, std::chrono::milliseconds timeout);

    ~Impl() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }
};

// libcurl is loaded and its handles made on the first send: a command whose
// file is cached and unchanged may never send anything.
CurlTransport::CurlTransport() : impl_(std::make_unique<Impl>()) {}

CurlTransport::~CurlTransport() = default;

void CurlTransport::setCookieHook(std::shared_ptr<CookieHook> hook) {
    impl_->cookies = std::move(hook);
    impl_->cookiesSeeded = false;
    impl_->cookieEngineOn = false;
}

Result<HttpResponse> CurlTransport::send(const HttpRequest& req, std::chrono::milliseconds timeout) {
    if (!trace::api()) return impl_->exchange(req, timeout);
    TraceTap tap;
    impl_->tap = &tap;
    const auto start = std::chrono::steady_clock::now();
    auto result = impl_->exchange(req, timeout);
    impl_->tap = nullptr;
    std::string line = fmt::format("http {} {} ", req.method, redact::url(req.url));
    if (result)
        line += fmt::format("status={}", result->status);
    else
        line += "error=" + text::quote(redact::secrets(result.error().text()));
    line += fmt::format(" time={} sent={} received={}", trace::duration(std::chrono::steady_clock::now() - start),
                        tap.sent, tap.received);
    if (tap.redirects > 0) line += fmt::format(" redirects={}", tap.redirects);
    if (tap.authorization) line += " authorization=[redacted]";
    if (tap.cookie) line += " cookie=[redacted]";
    if (tap.setCookie) line += " set-cookie=[redacted]";
    trace::apiLine(line);
    return result;
}

Result<HttpResponse> CurlTransport::Impl::exchange(const HttpRequest& req, std::chrono::milliseconds timeout) {
    using Kind = TransportError::Kind;
    Impl* const impl_ = this;  // the handles and settings of the transport
    if (impl_->easy == nullptr) {
        // Deferred to the first transport: start-up (and --help) must not
        // pay for TLS library initialisation.
        TRY(curlInitialised());
        impl_->easy = curl_easy_init();
        impl_->multi = curl_multi_init();
    }
    CURL* e = impl_->easy;
    if (e == nullptr || impl_->multi == nullptr)
        return failWith<TransportError>(Kind::Other, "could not initialise libcurl");
    if (interrupted()) return failWith<TransportError>(Kind::Cancelled, "");

    // Reset options only: connections, DNS and TLS session caches (and
    // cookies) survive.
    curl_easy_reset(e);
    impl_->errbuf[0] = '\0';

    Exchange x;
    x.easy = e;
    x.maxBody = req.maxReplyBytes;
    if (req.replyBodyTo) x.opener = &req.replyBodyTo;
    const std::string* bytes = std::get_if<std::string>(&req.body);
    const FileBody* file = std::get_if<FileBody>(&req.body);
    const StreamBody* streamed = std::get_if<StreamBody>(&req.body);
    if (streamed != nullptr && !streamed->stream) streamed = nullptr;
    bool hasBody = bytes != nullptr || file != nullptr || streamed != nullptr;
    curl_off_t bodySize = 0;
    if (bytes != nullptr) {
        x.body.bytes = bytes;
        bodySize = static_cast<curl_off_t>(bytes->size());
    } else if (file != nullptr) {
        x.body.path = file->path;
        x.body.file = std::fopen(file->path.c_str(), "rb");
        if (x.body.file == nullptr)
            return failWith<TransportError>(Kind::Other,
                                            fmt::format("opening {}: {}", file->path, std::strerror(errno)));
        bodySize = static_cast<curl_off_t>(file->size);
    } else if (streamed != nullptr) {
        x.body.stream = streamed->stream.get();
        x.body.stream->rewind();
        bodySize = static_cast<curl_off_t>(x.body.stream->size());
    }

    // Headers, in order. An empty Expect stops curl waiting for "100
    // Continue" before large bodies.
    // Owned from the first line on: a refused header below returns early.
    Slist headers;
    bool hasContentType = false;
    for (const auto& h : req.headers) {
        if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos ||
            !validHeaderText(h.value))
            // The value may be a credential: name only.
            return failWith<TransportError>(Kind::Other,
                                            fmt::format("invalid header field \"{}\"", h.name));
        if (equalsIgnoreCase(h.name, "Content-Type")) hasContentType = true;
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl_->errbuf);
    // The process ignores SIGPIPE once at start-up; without this libcurl
    // saves and restores the handler around every call it makes.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Options that protect: a library that refuses one must not send the
    // request without it (a redirect to file:// or beyond ten hops, an
    // oversized body, other trust roots than those asked for).
    auto protect = [&](CURLcode rc, const char* what) -> Status {
        if (rc == CURLE_OK) return {};
        return failWith<TransportError>(Kind::Other,
                                        fmt::format("setting {}: {}", what, curl_easy_strerror(rc)));
    };
    TRY(protect(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"), "CURLOPT_PROTOCOLS_STR"));
    TRY(protect(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"), "CURLOPT_REDIR_PROTOCOLS_STR"));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    TRY(protect(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L), "CURLOPT_MAXREDIRS"));
    // An announced length past the limit fails before any byte is read; the
    // body callback enforces it for the rest. Not for a body that is
    // decoded: the length announced is the encoded one.
    if (!req.decodeContent &&
        req.maxReplyBytes < static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        TRY(protect(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxReplyBytes)),
                    "CURLOPT_MAXFILESIZE_LARGE"));
    // "": every encoding this libcurl decodes; the body callback sees the
    // decoded bytes.
    if (req.decodeContent) TRY(protect(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""), "CURLOPT_ACCEPT_ENCODING"));
    const long limitMs = static_cast<long>(timeout.count() > 0 ? timeout.count() : 0);
    const bool transfer = req.pace == Pace::Transfer && limitMs > 0;
    if (transfer) {
        // No bound on the whole: the loop below ends a silence, curl a
        // connection that does not come up.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    } else {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limitMs);
    }
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    if (impl_->tap != nullptr) {
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, impl_->tap);
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    // A body bound for a file may be large: fewer, larger reads and writes.
    if (req.replyBodyTo) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    // Likewise a generated body (a file upload): large blocks read through.
    if (streamed != nullptr) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // libcurl does not read these itself; honour them so HTTP and the
    // WebSocket trust the same roots.
    TRY(setTrustRoots(e));
    // COOKIE JAR HOOK: the engine is switched on once; it and its cookies
    // survive resets. Not with CURLOPT_COOKIEFILE: each one adds an entry to
    // a list of files that a reset drops without freeing. A cookie line
    // switches it on as well; it is cleared at once. Saved cookies go in once.
    if (impl_->cookies) {
        if (!impl_->cookieEngineOn) {
            curl_easy_setopt(e, CURLOPT_COOKIELIST, "invalid\tFALSE\t/\tFALSE\t0\tengine\ton");
            curl_easy_setopt(e, CURLOPT_COOKIELIST, "ALL");
            impl_->cookieEngineOn = true;
        }
        if (!impl_->cookiesSeeded) {
            for (const auto& line : impl_->cookies->savedCookieLines())
                curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
            impl_->cookies->onSeeded(engineCookieLines(e));
            impl_->cookiesSeeded = true;
        }
        x.watchCookies = true;
    }

    auto streamBody = [&] {
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &x.body);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &x.body);
    };
    const std::string& m = req.method;
    bool postLike = false;
    if (m == "GET" && !hasBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD" && !hasBody) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "PUT") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, bodySize);
        streamBody();
    } else {
        // POST, and any other method carrying a body, go out as a POST
        // under their own name.
        postLike = true;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        streamBody();
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (postLike && !hasContentType) {
        // Otherwise curl claims a form body.
        headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = CURLE_OK;
    bool cancelled = false;
    std::string multiFailure;
    // The silence that ended a transfer, when one did.
    std::optional<std::chrono::milliseconds> silence;
    // Whether the request has gone out whole: its headers and every byte of
    // its body.
    auto requestSent = [&] {
        long headerBytes = 0;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &headerBytes);
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        return headerBytes > 0 && uploaded >= bodySize;
    };
    // The longest silence allowed now: the deadline, or the answer's wait
    // once the request is out and the reply has not begun.
    const std::chrono::milliseconds idleLimit(limitMs);
    auto silenceLimit = [&] {
        if (req.answerWait > idleLimit && !x.replyStarted && requestSent()) return req.answerWait;
        return idleLimit;
    };
    x.lastMove = std::chrono::steady_clock::now();
    if (CURLMcode mc = curl_multi_add_handle(impl_->multi, e); mc != CURLM_OK)
        return failWith<TransportError>(Kind::Other, curl_multi_strerror(mc));
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(impl_->multi, &running);
        if (mc != CURLM_OK) {
            multiFailure = curl_multi_strerror(mc);
            break;
        }
        if (running == 0) break;
        if (interrupted()) {
            cancelled = true;
            break;
        }
        int waitMs = 1000;
        if (transfer) {
            const auto limit = silenceLimit();
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - x.lastMove);
            if (quiet >= limit) {
                silence = limit;
                break;
            }
            waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(waitMs, (limit - quiet).count() + 1));
        }
        int fd = interruptFd();
        curl_waitfd w{fd, CURL_WAIT_POLLIN, 0};
        mc = curl_multi_poll(impl_->multi, fd >= 0 ? &w : nullptr, fd >= 0 ? 1u : 0u, waitMs, nullptr);
        if (mc != CURLM_OK) {
            multiFailure = curl_multi_strerror(mc);
            break;
        }
    }
    if (!cancelled && multiFailure.empty() && !silence) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    std::string peer = hostPort(effective != nullptr ? effective : req.url.c_str());
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (impl_->tap != nullptr) curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &impl_->tap->redirects);
    const bool sentWhole = requestSent();
    curl_multi_remove_handle(impl_->multi, e);
    // COOKIE JAR HOOK: whatever became of the exchange, curl has kept the
    // cookies that arrived; the hook keeps them too.
    if (impl_->cookies) {
        x.reportCookies();
        for (const auto& r : x.cookieReports) impl_->cookies->onEngineCookies(r.url, r.lines);
    }

    // The file's own failure (Ctrl-C during a blocked write included) says
    // more than curl's "write error".
    if (x.sinkError) return fail(std::move(*x.sinkError));
    if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && x.body.readError.empty()))
        return failWith<TransportError>(Kind::Cancelled, "");
    // Every failure from here on says whether the request had gone out.
    auto failed = [&](TransportError t) -> Result<HttpResponse> {
        t.requestSent = sentWhole;
        return fail(Error::of<TransportError>(std::move(t)));
    };
    if (!multiFailure.empty()) return failed(TransportError(Kind::Other, peer + ": " + multiFailure));
    if (silence) return failed(TransportError(Kind::Timeout, peer, x.finalHeadersDone, *silence));
    if (result != CURLE_OK) {
        bool reading = x.finalHeadersDone;
        if (x.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            TransportError tooLarge(Kind::TooLarge, peer, true);
            tooLarge.maxBytes = req.maxReplyBytes;
            return failed(std::move(tooLarge));
        }
        std::string why = impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(result);
        if (!x.body.readError.empty() && result != CURLE_OPERATION_TIMEDOUT && result != CURLE_COULDNT_CONNECT &&
            result != CURLE_COULDNT_RESOLVE_HOST && result != CURLE_COULDNT_RESOLVE_PROXY)
            return failed(TransportError(Kind::Other, x.body.readError, reading));
        return failed(curlTransportError(result, peer, why, timeout, reading));
    }
    x.resp.status = static_cast<int>(status);
    return std::move(x.resp);
}

}  // namespace tolvo
