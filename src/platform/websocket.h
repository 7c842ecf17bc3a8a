// A WebSocket client (RFC 6455) over the lazily opened libcurl: curl makes
// the connection (proxies, TLS with the roots HTTPS uses, host name and
// SNI checks) and hands over the socket; the upgrade and the framing are
// ours (websocket_codec.h). Every wait watches Ctrl-C.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/websocket_codec.h"

namespace tolvo::websocket {

using Clock = std::chrono::steady_clock;

// The largest message read unless the connection is told otherwise.
inline constexpr std::uint64_t kDefaultReadLimit = std::uint64_t(64) << 20;

enum class MessageType { Text, Binary };

// "MessageText", "MessageBinary".
std::string_view messageTypeName(MessageType t);

struct Message {
    MessageType type = MessageType::Text;
    std::string data;
};

// The server closed the connection with a close frame.
class CloseReceived final : public Cause {
public:
    CloseReceived(int status, std::string why) : code(status), reason(std::move(why)) {}
    // "connection closed by the server (status 4404: gone)"
    std::string text() const override;
    int code;  // kCloseNoStatus when the frame carried none
    std::string reason;
};

// The server answered the upgrade request with another HTTP status.
class UpgradeRefused final : public Cause {
public:
    explicit UpgradeRefused(int httpStatus) : status(httpStatus) {}
    std::string text() const override { return "the server refused the upgrade"; }
    int status;
};

// A byte stream under the protocol: the connection curl opened, or a test's
// script. Every call waits at most until the deadline, and no longer than
// Ctrl-C (an InterruptedError).
class Stream {
public:
    virtual ~Stream() = default;
    // Sends some bytes of data (at least one), waiting only while none can go.
    virtual Result<std::size_t> send(std::string_view data, Clock::time_point deadline) = 0;
    // Receives up to n bytes; 0 means the peer ended the stream.
    virtual Result<std::size_t> recv(char* buf, std::size_t n, Clock::time_point deadline) = 0;
    // The failure of a wait past its deadline, naming the peer.
    virtual Error timedOut(std::chrono::milliseconds limit) const = 0;
};

struct DialOptions {
    std::vector<Header> headers;          // sent after the protocol's own, in order
    std::string subprotocol;              // the one offered; empty offers none
    std::chrono::milliseconds timeout{30000};  // from name resolution to the upgrade's answer
};

class Connection {
public:
    // Opens ws:// or wss:// url. Errors: the connection's (refused, name,
    // TLS, time limit), UpgradeRefused for an answer other than 101, a bad
    // handshake, or an InterruptedError.
    static Result<std::unique_ptr<Connection>> dial(std::string_view url, const DialOptions& options);

    // A connection over stream once the upgrade is done; pending: bytes that
    // came after the server's answer.
    Connection(std::unique_ptr<Stream> stream, std::string pending = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The largest message read accepts; a larger one fails the read that
    // meets it (and the connection, closed with status 1009).
    void setReadLimit(std::uint64_t bytes);
    // Sends and reads from now on fail once at passes (limit names the wait
    // in the error); Clock::time_point::max() lifts it.
    void setDeadline(Clock::time_point at, std::chrono::milliseconds limit);

    // One text message in one frame. Text that is not UTF-8 is refused
    // before anything is sent.
    Status sendText(std::string_view text);
    Status sendBinary(std::string_view bytes);
    // The next whole message. Pings are answered and pongs skipped on the
    // way. A close from the server is answered and fails the read with
    // CloseReceived; a broken protocol closes the connection (1002, 1007,
    // 1009) and fails the read with what was wrong.
    Result<Message> read();

    // The closing handshake: a close frame with code and reason, then a
    // wait of at most closeWait (or until Ctrl-C) for the server's, then the
    // connection is dropped. Nothing to do once dropped. Never fails the
    // caller: there is nothing left to lose.
    void close(int code = kCloseNormal, std::string_view reason = {},
               std::chrono::milliseconds closeWait = std::chrono::seconds(2));
    // Ends the connection at once, without a closing handshake.
    void drop();

    bool open() const { return stream_ != nullptr; }
    // The status of the server's close frame, once one came.
    std::optional<int> peerCloseStatus() const { return peerClose_; }

private:
    // One whole message in one frame, traced.
    Status sendMessage(Opcode op, std::string_view payload);
    Status sendFrame(Opcode op, std::string_view payload, Clock::time_point deadline);
    void closeHandshake(int code, std::string_view reason, std::chrono::milliseconds closeWait);
    // anySent: set once any byte went out.
    Status sendAll(std::string_view bytes, Clock::time_point deadline, bool& anySent);
    // More bytes into the buffer (false: the stream ended).
    Result<bool> fill(Clock::time_point deadline);
    Error timeoutOr(Error e) const;

    std::unique_ptr<Stream> stream_;
    FrameDecoder decoder_{kDefaultReadLimit};
    std::string buf_;
    std::size_t pos_ = 0;  // first unread byte of buf_
    Clock::time_point deadline_ = Clock::time_point::max();
    std::chrono::milliseconds limit_{0};
    bool closeSent_ = false;
    bool sendBroken_ = false;  // a frame went out in part: nothing more can follow it
    std::optional<int> peerClose_;
    std::string scratch_;  // masked bytes on their way out
    // Masking keys drawn from the kernel 64 at a time, each used once.
    std::array<std::uint8_t, 256> keys_{};
    std::size_t keysUsed_ = 256;
};

}  // namespace tolvo::websocket
