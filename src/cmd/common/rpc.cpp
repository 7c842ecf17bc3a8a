/*
 * Implements the shared RPC steps: a WebSocket dial that sends the credential as a bearer
 * subprotocol and caps message size, an init exchange under a deadline that is lifted once it is
 * done, a send-then-read round trip per line, a buffered line reader over a descriptor, a response
 * writer that adds the line feed, and a reader for string members of raw JSON text. The connection
 * from the dial is what the init exchange, the round trip and the close work on.
 */
#include "cmd/common/rpc.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/redact.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// Room for the first read into an empty buffer; after that, each read's room matches what the
// buffer already holds.
constexpr std::size_t kFirstLineBuffer = 64 * 1024;

Error lineTooLong(std::size_t max) {
    // Example: 64 << 20 is a whole number of MiB and reads "line longer than 64 MiB"; 1000 reads
    // "line longer than 1000 bytes".
    if (max % (1u << 20) == 0) return Error(fmt::format("line longer than {} MiB", max >> 20));
    return Error(fmt::format("line longer than {} bytes", max));
}

}  // namespace

Result<RPCConnection> dialRPCWebSocket(Context& ctx, const std::string& url, const std::string& credential,
                                       const std::string& userAgent) {
    websocket::DialOptions options;
    options.timeout = kRPCDialTimeout;
    std::string ua = text::trimSpace(userAgent);
    options.headers.push_back({"User-Agent", ua.empty() ? std::string("tolvo-cli/dev") : ua});
    if (!credential.empty()) {
        // The credential is registered before it goes into the subprotocol, so error text built
        // later can hide it.
        redact::addSecret(credential);
        options.subprotocol = "bearer-" + credential;
    }
    auto conn = ctx.dialWebSocket(url, options);
    if (!conn) {
        // The refused upgrade carries the HTTP status the server answered with, and the message
        // names it.
        if (auto* refused = conn.error().as<websocket::UpgradeRefused>())
            return fail(std::move(conn.error()).wrap(fmt::format("opening RPC websocket: HTTP {}: %w", refused->status)));
        return fail(std::move(conn.error()).wrap("opening RPC websocket: %w"));
    }
    (*conn)->setReadLimit(kMaxRPCMessageBytes);
    return std::move(*conn);
}

Result<std::string> exchangeRPCInit(websocket::Connection& conn, std::string_view initMessage) {
    conn.setDeadline(websocket::Clock::now() + kRPCInitTimeout,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kRPCInitTimeout));
    // Removes the init deadline so later round trips, which have no time limit, are not cut short;
    // it runs on both the send-failure path and the read path.
    auto lift = [&] { conn.setDeadline(websocket::Clock::time_point::max(), {}); };
    if (auto sent = conn.sendText(initMessage); !sent) {
        lift();
        return fail(std::move(sent.error()).wrap("sending init message: %w"));
    }
    auto m = conn.read();
    lift();
    if (!m) return fail(std::move(m.error()).wrap("reading init response: %w"));
    if (m->type != websocket::MessageType::Text)
        return fail(fmt::format("reading init response: expected text frame, got {}", websocket::messageTypeName(m->type)));
    return std::move(m->data);
}

Error rpcInitRefused(std::string_view code, std::string_view message) {
    if (!code.empty()) return Error(redact::replyText(fmt::format("{}: {}", code, message)));
    if (!message.empty()) return Error("initializing RPC session: " + redact::replyText(message));
    return Error("initializing RPC session failed");
}

Result<websocket::Message> roundTripRPCLine(websocket::Connection& conn, std::string_view line) {
    TRY(conn.sendText(line), "sending RPC message: %w");
    TRY_ASSIGN(websocket::Message m, conn.read(), "reading RPC response: %w");
    return m;
}

Result<std::string> rpcResponseText(websocket::Message m) {
    if (m.type != websocket::MessageType::Text)
        return fail(fmt::format("reading RPC response: expected text frame, got {}", websocket::messageTypeName(m.type)));
    return std::move(m.data);
}

Result<std::optional<std::string>> RPCLineReader::next() {
    for (;;) {
        // The search starts at scan_, so bytes already checked for a line feed are not searched
        // again.
        if (auto nl = buf_.find('\n', scan_); nl != std::string::npos) {
            std::string_view line(buf_.data() + start_, nl - start_);
            start_ = scan_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The length is checked after the carriage return is dropped, so a line of exactly
            // maxLine_ bytes followed by "\r\n" passes.
            if (line.size() > maxLine_) return fail(lineTooLong(maxLine_));
            std::string trimmed = text::trimSpace(line);
            if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
            continue;
        }
        // With no line feed in the buffer, everything up to its end counts as scanned.
        scan_ = buf_.size();
        // A line may end in "\r\n": one byte of room for the carriage return.
        if (buf_.size() - start_ > maxLine_ + 1) return fail(lineTooLong(maxLine_));
        if (eof_) {
            // All bytes are handed out, so input has ended.
            if (start_ >= buf_.size()) return std::optional<std::string>();
            std::string_view line(buf_.data() + start_, buf_.size() - start_);
            start_ = scan_ = buf_.size();
            if (line.size() > maxLine_) return fail(lineTooLong(maxLine_));
            std::string trimmed = text::trimSpace(line);
            if (trimmed.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::move(trimmed));
        }
        // Lines already handed out make room for the next read.
        if (start_ > 0) {
            buf_.erase(0, start_);
            scan_ -= start_;
            start_ = 0;
        }
        const std::size_t have = buf_.size();
        // 64 KiB first, then doubling, never past what the longest line needs.
        std::size_t room = have < kFirstLineBuffer ? kFirstLineBuffer - have : have;
        room = std::min(room, maxLine_ + 2 - have);
        // Room for the read without filling it first: the buffer is read
        // into once per line, and zeroing 64 KiB each time showed.
        buf_.resize_and_overwrite(have + room, [](char*, std::size_t n) { return n; });
        TRY(waitReadable(fd_, std::chrono::steady_clock::time_point::max()));
        ssize_t n = ::read(fd_, buf_.data() + have, room);
        // errno is saved right after the read so the resize below cannot disturb it.
        const int err = errno;
        // The buffer shrinks to the bytes actually read; a failed read adds nothing.
        buf_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) {
            eof_ = true;
        } else if (n < 0) {
            // An EINTR that was not Ctrl-C retries the read; after Ctrl-C it fails with
            // InterruptedError.
            if (err == EINTR && !interrupted()) continue;
            if (err == EINTR) return failWith<InterruptedError>();
            // EAGAIN loops back to waitReadable rather than failing.
            if (err == EAGAIN) continue;
            return fail(fs::osError("read", "/dev/stdin", err));
        }
    }
}

Status writeRPCResponse(int fd, std::string_view bytes) {
    // One write for the line and its end when it is small; a large line goes
    // out as it is, then its line feed.
    if (bytes.size() < 64 * 1024) {
        std::string line(bytes);
        line += '\n';
        TRY(fs::writeAll(fd, line, "/dev/stdout"), "writing RPC response: %w");
        return {};
    }
    TRY(fs::writeAll(fd, bytes, "/dev/stdout"), "writing RPC response: %w");
    TRY(fs::writeAll(fd, "\n", "/dev/stdout"), "writing RPC response: %w");
    return {};
}

RPCText rpcText(std::string_view literal) {
    RPCText t;
    if (literal == "null") {
        t.isString = true;
        return t;
    }
    // Anything not opening with a quote is a non-string value, so isString stays false.
    if (literal.size() < 2 || literal.front() != '"') return t;
    t.isString = true;
    // Without escapes, view points into literal, so literal must outlive the returned RPCText.
    std::string_view inner = literal.substr(1, literal.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
        t.view = inner;
        return t;
    }
    // When the text has escapes, the whole literal is parsed; if the parse fails, isString stays
    // true and the text is empty.
    auto v = json::parseGeneric(literal);
    if (v && v->kind() == json::Value::Kind::String) t.owned = v->asString();
    return t;
}

void closeRPCConnection(RPCConnection& conn) {
    // The pointer is reset whether or not a close was sent.
    if (conn) conn->close(websocket::kCloseNormal, {});
    conn.reset();
}

}  // namespace tolvo::cmd
