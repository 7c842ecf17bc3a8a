#include "platform/websocket.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/cancel.h"
#include "platform/curl_lazy.h"
#include "platform/http.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "platform/url.h"

namespace tolvo::websocket {

namespace {

// Bytes read from the stream at a time, and masked on their way out.
constexpr std::size_t kChunk = 128 * 1024;
// The server's answer to the upgrade must end within this many bytes.
constexpr std::size_t kMaxUpgradeHead = 64 * 1024;
// How long an answer to the server's close (or to a broken protocol) may
// take to go out before the connection is dropped anyway.
constexpr std::chrono::milliseconds kCloseReplyWait{1000};
// The longest wait for the peer's bytes when a send cannot go on (see
// CurlStream::send).
constexpr std::chrono::milliseconds kReadTurn{50};

// A wait that passed its deadline; the connection words it with its limit.
class DeadlinePassed final : public Cause {
public:
    std::string text() const override { return "deadline passed"; }
};

// Random bytes from the kernel: the handshake key and every masking key
// must be unpredictable to whatever sits between client and server.
Status randomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("reading random bytes: ") + std::strerror(errno));
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

// The connection curl made: plain TCP or TLS, possibly through a proxy's
// tunnel. Sends and receives go through curl (which owns the TLS state);
// the socket is waited on only once curl has nothing more to give or take.
class CurlStream final : public Stream {
public:
    explicit CurlStream(std::string peer) : peer_(std::move(peer)) {}
    ~CurlStream() override {
        // Leaving the multi handle closes a connect-only connection.
        if (multi_ != nullptr && easy_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    Status connect(const std::string& curlURL, std::chrono::milliseconds timeout, Clock::time_point deadline);

    Result<std::size_t> send(std::string_view data, Clock::time_point deadline) override {
        // TLS may have to read before it can write (a renegotiation, a key
        // update): curl says "again" while the socket is writable, and a
        // wait for writability returns at once, over and over. After such a
        // turn the wait is for the peer's bytes, at most kReadTurn at a
        // time: which of the two TLS waits for cannot be known from here.
        // The waits watch Ctrl-C and the deadline; a close frame goes out
        // after Ctrl-C all the same when the socket takes it at once.
        bool wantRead = false;
        for (;;) {
            std::size_t n = 0;
            errbuf_[0] = '\0';
            CURLcode rc = curl_easy_send(easy_, data.data(), data.size(), &n);
            if (rc == CURLE_OK && n > 0) return n;
            if (rc != CURLE_OK && rc != CURLE_AGAIN) return fail(failure(rc));
            if (wantRead) {
                TRY(waitReadable(sock_, std::min(deadline, Clock::now() + kReadTurn)));
                if (Clock::now() >= deadline) return failWith<DeadlinePassed>();
            } else {
                TRY_ASSIGN(WaitResult w, waitWritable(sock_, deadline));
                if (w == WaitResult::TimedOut) return failWith<DeadlinePassed>();
            }
            wantRead = !wantRead;
        }
    }

    Result<std::size_t> recv(char* buf, std::size_t n, Clock::time_point deadline) override {
        for (;;) {
            TRY(checkPass(deadline));
            std::size_t got = 0;
            errbuf_[0] = '\0';
            CURLcode rc = curl_easy_recv(easy_, buf, n, &got);
            if (rc == CURLE_OK) return got;
            if (rc != CURLE_AGAIN) return fail(failure(rc));
            TRY_ASSIGN(WaitResult w, waitReadable(sock_, deadline));
            if (w == WaitResult::TimedOut) return failWith<DeadlinePassed>();
        }
    }

    Error timedOut(std::chrono::milliseconds limit) const override {
        return Error::of<TransportError>(TransportError::Kind::Timeout, peer_, false, limit);
    }

private:
    // Ctrl-C and the deadline, on every receive: a peer that always has
    // bytes ready never lets a wait see them.
    static Status checkPass(Clock::time_point deadline) {
        if (interrupted()) return failWith<InterruptedError>();
        if (Clock::now() >= deadline) return failWith<DeadlinePassed>();
        return {};
    }

    Error failure(CURLcode rc, std::chrono::milliseconds limit = {}) const {
        std::string why = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
        return curlTransferError(rc, peer_, why, limit);
    }

    std::string peer_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    bool added_ = false;
    curl_socket_t sock_ = CURL_SOCKET_BAD;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

Status CurlStream::connect(const std::string& curlURL, std::chrono::milliseconds timeout,
                           Clock::time_point deadline) {
    using Kind = TransportError::Kind;
    TRY(curlInitialised());
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr)
        return failWith<TransportError>(Kind::Other, "could not initialise libcurl");

    auto protect = [&](CURLcode rc, const char* what) -> Status {
        if (rc == CURLE_OK) return {};
        return failWith<TransportError>(Kind::Other, fmt::format("setting {}: {}", what, curl_easy_strerror(rc)));
    };
    curl_easy_setopt(easy_, CURLOPT_URL, curlURL.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);  // SIGPIPE is ignored once, process-wide
    // curl connects (proxy tunnel and TLS included) and stops: the upgrade
    // request and the frames are ours.
    TRY(protect(curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 1L), "CURLOPT_CONNECT_ONLY"));
    TRY(protect(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"), "CURLOPT_PROTOCOLS_STR"));
    // HTTP/1.1 only, so TLS never agrees on h2, where an upgrade does not exist.
    TRY(protect(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
                "CURLOPT_HTTP_VERSION"));
    // A proxy for plain ws must tunnel too: it would otherwise receive our
    // upgrade request as one meant for itself.
    curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    TRY(setTrustRoots(easy_));

    if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK)
        return failWith<TransportError>(Kind::Other, curl_multi_strerror(mc));
    added_ = true;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) return failWith<TransportError>(Kind::Other, peer_ + ": " + curl_multi_strerror(mc));
        if (running == 0) break;
        if (interrupted()) return failWith<InterruptedError>();
        const auto now = Clock::now();
        if (now >= deadline) return fail(timedOut(timeout));
        // The Ctrl-C pipe is part of the wait, so an interrupt ends it at once.
        int fd = interruptFd();
        curl_waitfd w{fd, CURL_WAIT_POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        int waitMs = static_cast<int>(left < 1000 ? left : 1000);
        mc = curl_multi_poll(multi_, fd >= 0 ? &w : nullptr, fd >= 0 ? 1u : 0u, waitMs, nullptr);
        if (mc != CURLM_OK) return failWith<TransportError>(Kind::Other, peer_ + ": " + curl_multi_strerror(mc));
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result = msg->data.result;
    if (result != CURLE_OK) return fail(failure(result, timeout));
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return failWith<TransportError>(Kind::Other, peer_ + ": no connection after connecting");
    sock_ = sock;
    return {};
}

// The request trace's line for one event of the connection.
void traceEvent(const std::string& line) {
    if (trace::api()) trace::apiLine("ws " + line);
}

// Formatted only when the trace is on: a relay's round trips pay nothing.
template <typename... Args>
void traceEvent(fmt::format_string<Args...> format, Args&&... args) {
    if (trace::api()) trace::apiLine("ws " + fmt::format(format, std::forward<Args>(args)...));
}

std::string_view typeWord(Opcode op) { return op == Opcode::Text ? "text" : "binary"; }

std::string quotedError(const Error& e) { return text::quote(redact::secrets(e.text())); }

// What the trace tells of a dial.
struct DialTrace {
    std::size_t sent = 0;      // the upgrade request
    std::size_t received = 0;  // the server's answer up to its blank line
    int status = 0;
};

}  // namespace

std::string_view messageTypeName(MessageType t) {
    return t == MessageType::Text ? "MessageText" : "MessageBinary";
}

std::string CloseReceived::text() const {
    if (code == kCloseNoStatus) return "connection closed by the server (no status)";
    std::string out = fmt::format("connection closed by the server (status {}", code);
    if (!reason.empty()) out += ": " + text::visible(redact::secrets(reason));
    return out + ")";
}

// ---------------------------------------------------------------- connection

Connection::Connection(std::unique_ptr<Stream> stream, std::string pending)
    : stream_(std::move(stream)), buf_(std::move(pending)) {}

Connection::~Connection() = default;

void Connection::setReadLimit(std::uint64_t bytes) { decoder_.setMaxMessageBytes(bytes); }

void Connection::setDeadline(Clock::time_point at, std::chrono::milliseconds limit) {
    deadline_ = at;
    limit_ = limit;
}

void Connection::drop() { stream_.reset(); }

Error Connection::timeoutOr(Error e) const {
    if (e.is<DeadlinePassed>() && stream_) return stream_->timedOut(limit_);
    return e;
}

Status Connection::sendAll(std::string_view bytes, Clock::time_point deadline, bool& anySent) {
    while (!bytes.empty()) {
        TRY_ASSIGN(std::size_t n, stream_->send(bytes, deadline));
        anySent = true;
        bytes.remove_prefix(n);
    }
    return {};
}

Status Connection::sendFrame(Opcode op, std::string_view payload, Clock::time_point deadline) {
    if (!stream_) return fail("connection closed");
    if (sendBroken_) return fail("connection unusable after an interrupted send");
    if (keysUsed_ == keys_.size()) {
        TRY(randomBytes(keys_.data(), keys_.size()));
        keysUsed_ = 0;
    }
    MaskKey key{};
    std::copy_n(keys_.data() + keysUsed_, key.size(), key.data());
    keysUsed_ += key.size();
    scratch_ = frameHeader(op, true, payload.size(), key);
    std::size_t off = 0;
    bool anySent = false;
    do {
        const std::size_t k = std::min(kChunk, payload.size() - off);
        const std::size_t base = scratch_.size();
        scratch_.append(payload.data() + off, k);
        applyMask(scratch_.data() + base, k, key, off);
        off += k;
        auto st = sendAll(scratch_, deadline, anySent);
        scratch_.clear();
        if (!st) {
            // Part of the frame is out: nothing can follow it now.
            if (anySent) sendBroken_ = true;
            return fail(timeoutOr(std::move(st).error()));
        }
    } while (off < payload.size());
    if (scratch_.capacity() > 2 * kChunk) scratch_ = std::string();
    return {};
}

Status Connection::sendText(std::string_view text) {
    if (!validUTF8(text)) return fail("text message is not valid UTF-8");
    return sendMessage(Opcode::Text, text);
}

Status Connection::sendBinary(std::string_view bytes) { return sendMessage(Opcode::Binary, bytes); }

Status Connection::sendMessage(Opcode op, std::string_view payload) {
    auto st = sendFrame(op, payload, deadline_);
    if (trace::api())
        traceEvent("send type={} bytes={}{}", typeWord(op), payload.size(),
                               st ? "" : " error=" + quotedError(st.error()));
    return st;
}

Result<bool> Connection::fill(Clock::time_point deadline) {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t have = buf_.size();
    if (buf_.capacity() < have + kChunk) buf_.reserve(have + kChunk);
    // Room for the read without filling it first.
    buf_.resize_and_overwrite(have + kChunk, [&](char*, std::size_t n) { return n; });
    auto got = stream_->recv(buf_.data() + have, kChunk, deadline);
    buf_.resize(have + (got ? *got : 0));
    if (!got) return fail(std::move(got).error());
    return *got != 0;
}

Result<Message> Connection::read() {
    for (;;) {
        if (!stream_) return fail("connection closed");
        // Checked on every pass, not only when the stream has to wait: frames
        // already buffered, or arriving faster than they are handled, would
        // otherwise keep the loop going past both.
        if (interrupted() || Clock::now() >= deadline_) {
            Error e = interrupted() ? Error::of<InterruptedError>() : stream_->timedOut(limit_);
            traceEvent("receive error=" + quotedError(e));
            return fail(std::move(e));
        }
        std::string_view in(buf_);
        in.remove_prefix(pos_);
        const std::size_t before = in.size();
        FrameEvent ev = decoder_.next(in);
        pos_ += before - in.size();
        switch (ev.kind) {
        case FrameEvent::Kind::None: {
            auto more = fill(deadline_);
            if (!more) {
                Error e = timeoutOr(std::move(more).error());
                traceEvent("receive error=" + quotedError(e));
                return fail(std::move(e));
            }
            if (!*more) {
                drop();
                traceEvent("receive error=\"ended without a close frame\"");
                return fail("connection closed by the server without a close frame");
            }
            continue;
        }
        case FrameEvent::Kind::Message:
            traceEvent("receive type={} bytes={}", typeWord(ev.type), ev.data.size());
            return Message{ev.type == Opcode::Text ? MessageType::Text : MessageType::Binary, std::move(ev.data)};
        case FrameEvent::Kind::Ping:
            traceEvent("ping bytes={}", ev.data.size());
            TRY(sendFrame(Opcode::Pong, ev.data, deadline_), "answering a ping: %w");
            continue;
        case FrameEvent::Kind::Pong:
            traceEvent("pong bytes={}", ev.data.size());
            continue;
        case FrameEvent::Kind::Close: {
            traceEvent("close-received code={} reason={}", ev.code,
                                   text::quote(redact::secrets(ev.data)));
            peerClose_ = ev.code;
            if (!closeSent_ && !sendBroken_) {
                closeSent_ = true;
                std::string payload = ev.code == kCloseNoStatus ? std::string() : closePayload(ev.code, "");
                (void)sendFrame(Opcode::Close, payload, std::min(deadline_, Clock::now() + kCloseReplyWait));
            }
            drop();
            return failWith<CloseReceived>(ev.code, std::move(ev.data));
        }
        case FrameEvent::Kind::Fail: {
            traceEvent("protocol-error code={} error={}", ev.code, text::quote(ev.data));
            if (!closeSent_ && !sendBroken_) {
                closeSent_ = true;
                (void)sendFrame(Opcode::Close, closePayload(ev.code, ""),
                                std::min(deadline_, Clock::now() + kCloseReplyWait));
            }
            drop();
            if (ev.code == kCloseTooBig) return fail(ev.data);
            return fail("protocol error: " + ev.data);
        }
        }
    }
}

void Connection::close(int code, std::string_view reason, std::chrono::milliseconds closeWait) {
    if (!stream_) return;
    const auto started = Clock::now();
    const bool sending = !closeSent_ && !sendBroken_;
    closeHandshake(code, reason, closeWait);
    if (trace::api())
        traceEvent("close code={} sent={} peer={} time={}", code, sending ? "yes" : "no",
                               peerClose_ ? std::to_string(*peerClose_) : "none",
                               trace::duration(Clock::now() - started));
}

void Connection::closeHandshake(int code, std::string_view reason, std::chrono::milliseconds closeWait) {
    const auto bound = Clock::now() + closeWait;
    if (!closeSent_ && !sendBroken_) {
        closeSent_ = true;
        if (!sendFrame(Opcode::Close, closePayload(code, reason), bound)) {
            drop();
            return;
        }
    }
    if (sendBroken_) {
        drop();
        return;
    }
    // The server's close ends the handshake; whatever comes before it is
    // dropped unread, and a server that never answers, or keeps sending
    // anything but its close, is not waited for past the bound.
    while (!interrupted() && Clock::now() < bound) {
        std::string_view in(buf_);
        in.remove_prefix(pos_);
        const std::size_t before = in.size();
        FrameEvent ev = decoder_.next(in);
        pos_ += before - in.size();
        if (ev.kind == FrameEvent::Kind::Close) {
            peerClose_ = ev.code;
            break;
        }
        if (ev.kind == FrameEvent::Kind::Fail) break;
        if (ev.kind != FrameEvent::Kind::None) continue;
        auto more = fill(bound);
        if (!more || !*more) break;
    }
    drop();
}

// ---------------------------------------------------------------- dial

namespace {

Result<std::unique_ptr<Connection>> dialConnection(std::string_view urlText, const DialOptions& options,
                                                   DialTrace& t) {
    const auto deadline = Clock::now() + options.timeout;
    TRY(curlLoaded());
    auto parsed = url::parse(urlText);
    if (!parsed) {
        if (!parsed.error().is<url::InvalidURL>()) return fail(parsed.error());
        return fail("invalid URL: " + parsed.error().causeText());
    }
    const url::ParsedURL& u = *parsed;
    const bool tls = u.scheme == "wss";
    if (!tls && u.scheme != "ws") return fail(fmt::format("invalid URL: unsupported scheme {}", text::quote(u.scheme)));
    if (u.host.empty()) return fail("invalid URL: no host");
    const std::string defaultPort = tls ? "443" : "80";
    const std::string port = u.port.empty() ? defaultPort : u.port;
    const std::string host = url::hostInURL(u, false);
    std::string hostHeader = host;
    if (!u.port.empty() && u.port != defaultPort) hostHeader += ":" + u.port;
    std::string target = u.path.empty() ? "/" : u.path;
    if (!u.query.empty()) target += "?" + u.query;

    unsigned char nonce[16];
    TRY(randomBytes(nonce, sizeof nonce));
    const std::string key = base64::encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    // Checked before anything goes out: a header that cannot be sent must
    // not cost a connection.
    TRY_ASSIGN(std::string request, upgradeRequest(hostHeader, target, key, options.subprotocol, options.headers));
    TRY_ASSIGN(std::string accept, acceptKeyFor(key));

    auto stream = std::make_unique<CurlStream>(host + ":" + port);
    // curl connects to scheme://host:port/ only: path, query and any user
    // name stay out of its hands.
    const std::string curlURL = std::string(tls ? "https://" : "http://") + url::hostInURL(u, true) + ":" + port + "/";
    TRY(stream->connect(curlURL, options.timeout, deadline));

    auto expired = [&](Error e) {
        if (e.is<DeadlinePassed>()) return stream->timedOut(options.timeout);
        return e;
    };
    for (std::string_view rest = request; !rest.empty();) {
        auto n = stream->send(rest, deadline);
        if (!n) return fail(expired(std::move(n).error()));
        rest.remove_prefix(*n);
        t.sent += *n;
    }
    std::string head;
    std::size_t end = std::string::npos;
    char chunk[4096];
    while (end == std::string::npos) {
        auto n = stream->recv(chunk, sizeof chunk, deadline);
        if (!n) return fail(expired(std::move(n).error()));
        if (*n == 0) return fail("connection closed by the server during the upgrade");
        const std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(chunk, *n);
        end = head.find("\r\n\r\n", from);
        if (end == std::string::npos && head.size() > kMaxUpgradeHead)
            return fail("the server's answer to the upgrade has too long a header");
    }
    std::string pending = head.substr(end + 4);
    head.resize(end + 2);
    t.received = end + 4;
    TRY_ASSIGN(UpgradeResponse resp, parseUpgradeResponse(head), "reading the upgrade answer: %w");
    t.status = resp.status;
    if (resp.status != 101) return failWith<UpgradeRefused>(resp.status);
    TRY(checkUpgrade(resp, accept, options.subprotocol));
    return std::make_unique<Connection>(std::move(stream), std::move(pending));
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::dial(std::string_view urlText, const DialOptions& options) {
    DialTrace t;
    if (!trace::api()) return dialConnection(urlText, options, t);
    const auto started = Clock::now();
    auto conn = dialConnection(urlText, options, t);
    std::string line = "dial " + redact::url(urlText);
    if (t.status != 0) line += fmt::format(" status={}", t.status);
    if (!conn) line += " error=" + quotedError(conn.error());
    line += fmt::format(" time={} sent={} received={}", trace::duration(Clock::now() - started), t.sent, t.received);
    if (!options.subprotocol.empty()) line += " subprotocol=[redacted]";
    for (const auto& h : options.headers) {
        const std::string name = text::toLower(h.name);
        if (name == "authorization" || name == "cookie") line += " " + name + "=[redacted]";
    }
    traceEvent(line);
    return conn;
}

}  // namespace tolvo::websocket
