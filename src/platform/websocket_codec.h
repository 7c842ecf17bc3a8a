// The WebSocket protocol's pure parts (RFC 6455): the opening handshake's
// texts and the frame codec. Nothing here touches a socket or a library, so
// every rule can be tested, and fuzzed, on bytes alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tolvo::websocket {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close statuses this side sends.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;
// What a close frame without a status reports (never sent).
inline constexpr int kCloseNoStatus = 1005;

// A control frame carries at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;
// Pings, pongs and empty fragments accepted between two messages. Each costs
// the peer two bytes and carries nothing, so an endless stream of them would
// hold a read forever; a keep-alive every second still passes for hours.
inline constexpr std::size_t kMaxIdleFrames = 10000;

using MaskKey = std::array<std::uint8_t, 4>;

// ---------------------------------------------------------------- handshake

struct Header {
    std::string name;
    std::string value;
};

// The GET that asks for the upgrade. target: path and query ("/x?y=1");
// host: the Host header's value. Extra headers go after ours, in order. A
// name or value holding CR, LF or NUL (or a name with ":" or nothing) fails
// with "invalid header field \"<name>\"": the value may be a credential, so
// only the name is quoted. The subprotocol is checked the same way.
Result<std::string> upgradeRequest(std::string_view host, std::string_view target, std::string_view key,
                                   std::string_view subprotocol, const std::vector<Header>& extra);

// The status line and header fields of the server's answer, up to the blank line.
struct UpgradeResponse {
    int status = 0;
    std::string reason;
    std::vector<Header> headers;

    // The first field of that name (compared ignoring case), or null.
    const std::string* header(std::string_view name) const;
};

// Reads the head of an HTTP/1.x answer (without the final blank line's
// CRLF or with it). Fails on anything that is not one.
Result<UpgradeResponse> parseUpgradeResponse(std::string_view head);

// Checks a 101 answer against what was asked: Upgrade and Connection, the
// accept key (acceptKey: its expected value), no extension, and a
// subprotocol only if it is the one offered. Errors name what is wrong.
Status checkUpgrade(const UpgradeResponse& r, std::string_view acceptKey, std::string_view subprotocol);

// The Sec-WebSocket-Accept value for a key: base64 of the SHA-1 of key + the
// protocol's GUID. Fails only when the crypto library cannot be loaded.
Result<std::string> acceptKeyFor(std::string_view key);

// ---------------------------------------------------------------- frames

// The header of one frame this client sends (always masked): FIN, opcode,
// length and the masking key.
std::string frameHeader(Opcode op, bool fin, std::uint64_t length, const MaskKey& key);

// XORs n bytes with the key, the first of them at offset bytes into the
// frame's payload.
void applyMask(char* data, std::size_t n, const MaskKey& key, std::uint64_t offset);

// A close frame's payload: the status in network order, then the reason
// (cut to what fits a control frame, at a character boundary).
std::string closePayload(int code, std::string_view reason);

// Whether a status may be sent in a close frame (1000-1003, 1007-1014,
// 3000-4999).
bool validCloseCode(int code);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool validUTF8(std::string_view bytes);

// One thing the decoder found.
struct FrameEvent {
    enum class Kind {
        None,     // the bytes ran out first: feed more
        Message,  // a whole data message: type, data
        Ping,     // data: its payload, to echo in a pong
        Pong,     // data: its payload
        Close,    // code (kCloseNoStatus when none), data: the reason
        Fail,     // the peer broke the protocol: code is the status to close
                  // with, data a short description
    };
    Kind kind = Kind::None;
    Opcode type = Opcode::Text;  // Message: Text or Binary
    int code = 0;
    std::string data;
};

// Decodes the frames a server sends into messages and control frames:
// unmasked frames only, fragments joined (control frames may come between
// them), text checked for UTF-8, and a message larger than the limit refused
// as soon as a frame header announces it, before its bytes are read or
// room is made for them, and more than kMaxIdleFrames pings, pongs and empty
// fragments between two messages refused (1008). After a Fail it fails again
// on every call.
class FrameDecoder {
public:
    explicit FrameDecoder(std::uint64_t maxMessageBytes) : max_(maxMessageBytes) {}

    void setMaxMessageBytes(std::uint64_t n) { max_ = n; }
    std::uint64_t maxMessageBytes() const { return max_; }

    // Consumes bytes from the front of in up to the next event (or all of
    // them, answering None).
    FrameEvent next(std::string_view& in);

    // A frame or a fragmented message is partly read.
    bool midMessage() const { return stage_ != Stage::Header || headerLen_ != 0 || inMessage_; }

private:
    enum class Stage { Header, Payload };

    FrameEvent fail(int code, std::string text);
    // The header collected so far is complete: checks it and starts its
    // payload; an event when the frame already says one (a failure, or an
    // empty frame that ends something).
    bool startFrame(FrameEvent& ev);
    // The current frame's payload is all in.
    FrameEvent endFrame();

    std::uint64_t max_;
    Stage stage_ = Stage::Header;
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerLen_ = 0;
    // The frame being read.
    bool fin_ = false;
    Opcode op_ = Opcode::Continuation;
    std::uint64_t left_ = 0;
    std::string control_;  // a control frame's payload
    // The data message being joined.
    bool inMessage_ = false;
    // Frames that carried nothing since the last message.
    std::size_t idle_ = 0;
    Opcode messageType_ = Opcode::Text;
    std::string message_;
    std::string failure_;
    int failCode_ = 0;
};

}  // namespace tolvo::websocket
