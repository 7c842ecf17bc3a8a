/*
 * Builds the client's HTTP upgrade request, parses and checks the server's answer, and encodes and
 * decodes WebSocket frames. On the way out, frameHeader, applyMask and closePayload produce the
 * bytes of a masked client frame. On the way in, FrameDecoder::next takes bytes in chunks of any
 * size and keeps its state between calls. It gathers a header, lets startFrame check it and set up
 * the payload, collects the payload into message_ or control_, and lets endFrame turn a finished
 * frame into an event. Any failure is recorded by fail() and returned again by every later call to
 * next().
 */
#include "platform/websocket_codec.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace tolvo::websocket {

namespace {

// ASCII letters only: any other byte, including non-ASCII ones, must match exactly.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

// Whether a comma-separated header value lists token (ignoring case).
bool listsToken(std::string_view value, std::string_view token) {
    // Example: value "keep-alive, Upgrade" with token "upgrade". "keep-alive" does not match, the
    // view is cut past the comma, and the trimmed " Upgrade" matches.
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = text::trim(value.substr(0, comma), " \t");
        if (equalsIgnoreCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// CR, LF and NUL are refused because they could end the header line early or start a new line in
// the request.
bool validFieldText(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Uses the largest unit that divides n exactly. Examples: 64<<20 gives "64 MiB", 2048 gives "2
// KiB", and 1536 gives "1536 bytes".
std::string formatBytes(std::uint64_t n) {
    if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
    if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
    return fmt::format("{} bytes", n);
}

// Appended to the client's key before hashing in acceptKeyFor.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

// ---------------------------------------------------------------- handshake

Result<std::string> upgradeRequest(std::string_view host, std::string_view target, std::string_view key,
                                   std::string_view subprotocol, const std::vector<Header>& extra) {
    // A space, control byte or DEL in the target would break the request line's "GET target
    // HTTP/1.1" shape. An empty target is sent as "/".
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("invalid request target");
    if (!validFieldText(host)) return fail("invalid header field \"Host\"");
    if (!validFieldText(subprotocol)) return fail("invalid header field \"Sec-WebSocket-Protocol\"");
    std::string out;
    out.reserve(256);
    out += "GET ";
    out += target.empty() ? std::string_view("/") : target;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    out += key;
    out += "\r\nSec-WebSocket-Version: 13\r\n";
    if (!subprotocol.empty()) {
        out += "Sec-WebSocket-Protocol: ";
        out += subprotocol;
        out += "\r\n";
    }
    // Names must be non-empty and hold no colon, space, tab, CR, LF or NUL. Values only need to
    // lack CR, LF and NUL. The error quotes the name but never the value.
    for (const auto& h : extra) {
        if (h.name.empty() || h.name.find(':') != std::string::npos || !validFieldText(h.name) ||
            h.name.find_first_of(" \t") != std::string::npos || !validFieldText(h.value))
            return fail(fmt::format("invalid header field \"{}\"", text::visible(h.name)));
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    // The blank line ends the request head.
    out += "\r\n";
    return out;
}

// Returns the first header whose name matches, ignoring case, or nullptr when none does. The
// pointer lives only as long as the response and its headers vector.
const std::string* UpgradeResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoreCase(h.name, name)) return &h.value;
    return nullptr;
}

// Lines end at LF, with one trailing CR removed. Example: "HTTP/1.1 101 Switching Protocols" needs
// a space at index 8 and digits at 9..11, giving status 101 and reason "Switching Protocols".
// Header lines are read until the first empty one, and anything after that is ignored. Duplicate
// headers are all kept in order.
Result<UpgradeResponse> parseUpgradeResponse(std::string_view head) {
    UpgradeResponse r;
    bool first = true;
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            // HTTP/1.1 101 Switching Protocols
            if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
                return fail("malformed HTTP status line");
            int status = 0;
            for (std::size_t i = 9; i < 12; ++i) {
                if (line[i] < '0' || line[i] > '9') return fail("malformed HTTP status line");
                status = status * 10 + (line[i] - '0');
            }
            if (line.size() > 12 && line[12] != ' ') return fail("malformed HTTP status line");
            r.status = status;
            r.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
            continue;
        }
        if (line.empty()) break;
        auto colon = line.find(':');
        // A line with no colon, or one that starts with a colon, is not a header.
        if (colon == std::string_view::npos || colon == 0) return fail("malformed HTTP header line");
        r.headers.push_back({std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1), " \t"))});
    }
    // Only an empty head leaves first set. A head that holds just a status line parses with no
    // headers.
    if (first) return fail("empty HTTP response");
    return r;
}

// Upgrade and Connection are matched as tokens, ignoring case. The accept value must equal
// acceptKey byte for byte. The status code is not looked at here.
Status checkUpgrade(const UpgradeResponse& r, std::string_view acceptKey, std::string_view subprotocol) {
    const std::string* upgrade = r.header("Upgrade");
    if (upgrade == nullptr || !listsToken(*upgrade, "websocket"))
        return fail("bad handshake: the answer does not upgrade to websocket");
    const std::string* connection = r.header("Connection");
    if (connection == nullptr || !listsToken(*connection, "upgrade"))
        return fail("bad handshake: the answer's Connection header lacks \"upgrade\"");
    const std::string* accept = r.header("Sec-WebSocket-Accept");
    if (accept == nullptr) return fail("bad handshake: no Sec-WebSocket-Accept header");
    if (*accept != acceptKey) return fail("bad handshake: Sec-WebSocket-Accept does not match the key sent");
    // Any non-empty extension choice fails, because this code never negotiates one.
    if (const std::string* ext = r.header("Sec-WebSocket-Extensions"); ext != nullptr && !ext->empty())
        return fail("bad handshake: the server chose an extension that was not offered");
    // The value may hold a credential: never quoted.
    if (const std::string* proto = r.header("Sec-WebSocket-Protocol"); proto != nullptr && !proto->empty()) {
        // A missing or empty Sec-WebSocket-Protocol passes even when one was offered. A present
        // one must equal the offered value exactly.
        if (subprotocol.empty() || *proto != subprotocol)
            return fail("bad handshake: the server chose a subprotocol that was not offered");
    }
    return {};
}

// key + kGUID, hashed with SHA-1, then base64-encoded. A failure from crypto::sha1 is passed up to
// the caller unchanged.
Result<std::string> acceptKeyFor(std::string_view key) {
    std::string joined(key);
    joined += kGUID;
    TRY_ASSIGN(std::string digest, crypto::sha1(joined));
    return base64::encode(digest);
}

// ---------------------------------------------------------------- frames

std::string frameHeader(Opcode op, bool fin, std::uint64_t length, const MaskKey& key) {
    // Byte 0 holds FIN and the opcode, with the reserved bits clear. The mask bit is always set in
    // byte 1. Lengths below 126 fit in 7 bits, up to 65535 use marker 126 plus 16 bits big-endian,
    // and larger ones use 127 plus 64 bits. The key comes last, so the longest header is 2+8+4 =
    // 14 bytes. Example: length 300 gives 0xFE 0x01 0x2C.
    std::string h;
    h.reserve(14);
    h += static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op));
    if (length < 126) {
        h += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(0x80 | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
    }
    for (auto b : key) h += static_cast<char>(b);
    return h;
}

// offset is the payload position of data[0], so payload byte j always uses key[j % 4], even when a
// payload is masked in pieces. Example: offset 6 and n 10. Bytes 0..1 are done singly (positions 6
// and 7), then two words at i=2 and i=6, with key index 0 lined up. XOR works in memory byte
// order, so the word loop gives the same result on any endianness.
void applyMask(char* data, std::size_t n, const MaskKey& key, std::uint64_t offset) {
    std::size_t i = 0;
    // Byte by byte to a 4-byte boundary of the payload, then a word at a time.
    for (; i < n && (offset + i) % 4 != 0; ++i) data[i] = static_cast<char>(data[i] ^ key[(offset + i) % 4]);
    std::uint32_t word;
    std::memcpy(&word, key.data(), 4);
    for (; i + 4 <= n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, data + i, 4);
        v ^= word;
        std::memcpy(data + i, &v, 4);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[(offset + i) % 4]);
}

// The code goes first as two big-endian bytes. The reason is cut to fit what is left of a control
// payload.
std::string closePayload(int code, std::string_view reason) {
    std::string p;
    p += static_cast<char>((code >> 8) & 0xFF);
    p += static_cast<char>(code & 0xFF);
    std::size_t room = kMaxControlPayload - 2;
    if (reason.size() > room) {
        // reason[cut] is in range here because the reason is longer than room. Stepping back past
        // 10xxxxxx continuation bytes keeps a UTF-8 character from being split.
        std::size_t cut = room;
        // Back to the start of a character.
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut);
    }
    p += reason;
    return p;
}

// Accepts 1000-1003, 1007-1014 and 3000-4999. A received 1004, 1005, 1006 or 1015 fails the close
// in endFrame.
bool validCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// An empty string is valid. Bytes are taken eight at a time until a word has a high bit set. After
// that, ASCII bytes step one at a time, and any other byte must start a sequence that
// text::utf8SequenceLength accepts (0 means invalid).
bool validUTF8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Eight ASCII bytes at a time: encoded workbooks are all ASCII.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = text::utf8SequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Storing the code makes the failure sticky: next() returns this same event from then on.
FrameEvent FrameDecoder::fail(int code, std::string text) {
    failCode_ = code;
    failure_ = std::move(text);
    FrameEvent ev;
    ev.kind = FrameEvent::Kind::Fail;
    ev.code = failCode_;
    ev.data = failure_;
    return ev;
}

// Runs once the whole header is in header_. It returns true with a Fail in ev when the frame is
// refused. It returns false once the payload stage is set up.
bool FrameDecoder::startFrame(FrameEvent& ev) {
    const std::uint8_t b0 = header_[0], b1 = header_[1];
    fin_ = (b0 & 0x80) != 0;
    const unsigned opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) {
        ev = fail(kCloseProtocolError, "reserved bits set in a frame");
        return true;
    }
    if ((b1 & 0x80) != 0) {
        ev = fail(kCloseProtocolError, "masked frame from the server");
        return true;
    }
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
        len = (std::uint64_t(header_[2]) << 8) | header_[3];
    } else if (len == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
        // A 64-bit length with the top bit set is refused.
        if ((len >> 63) != 0) {
            ev = fail(kCloseProtocolError, "invalid frame length");
            return true;
        }
    }
    switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
        break;
    case 0x8:
    case 0x9:
    case 0xA:
        if (!fin_) {
            ev = fail(kCloseProtocolError, "fragmented control frame");
            return true;
        }
        if (len > kMaxControlPayload) {
            ev = fail(kCloseProtocolError, "control frame longer than 125 bytes");
            return true;
        }
        break;
    default:
        ev = fail(kCloseProtocolError, fmt::format("unknown frame opcode {}", opcode));
        return true;
    }
    op_ = static_cast<Opcode>(opcode);
    // A continuation frame needs an open fragmented message, and a new Text or Binary frame may
    // not start inside one.
    if (op_ == Opcode::Continuation && !inMessage_) {
        ev = fail(kCloseProtocolError, "continuation frame without a message to continue");
        return true;
    }
    if ((op_ == Opcode::Text || op_ == Opcode::Binary) && inMessage_) {
        ev = fail(kCloseProtocolError, "new message inside a fragmented one");
        return true;
    }
    const bool data = opcode <= 0x2;
    // idle_ counts control frames and empty non-final fragments since the last whole message, so a
    // stream that never completes a message is cut off. It resets only in endFrame when a message
    // finishes.
    if ((!data || (!fin_ && len == 0)) && ++idle_ > kMaxIdleFrames) {
        ev = fail(kClosePolicyViolation,
                  fmt::format("more than {} control frames and empty fragments between two messages", kMaxIdleFrames));
        return true;
    }
    if (data) {
        // have > max_ is tested first so that max_ - have cannot wrap. Example: with max 64 MiB,
        // 60 MiB held and a 5 MiB fragment, 5 > 4 fails with 1009.
        const std::uint64_t have = op_ == Opcode::Continuation ? message_.size() : 0;
        // Checked on the announced length: nothing of an oversized message
        // is read or allocated.
        if (have > max_ || len > max_ - have) {
            ev = fail(kCloseTooBig, "message larger than " + formatBytes(max_));
            return true;
        }
        if (op_ != Opcode::Continuation) {
            inMessage_ = true;
            messageType_ = op_;
            // shrink_to_fit drops the last message's capacity before reserving for this one, so
            // one large message does not keep its buffer.
            message_.clear();
            message_.shrink_to_fit();
            // One allocation for the usual unfragmented message.
            message_.reserve(static_cast<std::size_t>(len));
        }
    } else {
        // Control payloads go to control_, so a ping between fragments leaves message_ untouched.
        control_.clear();
    }
    left_ = len;
    stage_ = Stage::Payload;
    return false;
}

// Runs once a frame's payload is complete. Control frames give their event at once. A data frame
// gives an event only when it is final.
FrameEvent FrameDecoder::endFrame() {
    FrameEvent ev;
    switch (op_) {
    case Opcode::Ping:
        ev.kind = FrameEvent::Kind::Ping;
        ev.data = std::move(control_);
        control_.clear();
        return ev;
    case Opcode::Pong:
        ev.kind = FrameEvent::Kind::Pong;
        ev.data = std::move(control_);
        control_.clear();
        return ev;
    case Opcode::Close: {
        // An empty close payload reports kCloseNoStatus. A single byte cannot hold a code.
        if (control_.size() == 1) return fail(kCloseProtocolError, "close frame with a one-byte payload");
        ev.kind = FrameEvent::Kind::Close;
        ev.code = kCloseNoStatus;
        if (control_.size() >= 2) {
            ev.code = (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]);
            if (!validCloseCode(ev.code)) return fail(kCloseProtocolError, fmt::format("invalid close status {}", ev.code));
            ev.data = control_.substr(2);
            if (!validUTF8(ev.data)) return fail(kCloseInvalidData, "close reason is not valid UTF-8");
        }
        control_.clear();
        return ev;
    }
    default:
        break;
    }
    // The default event is what next() treats as nothing to report, so it goes on decoding the
    // input it still has.
    if (!fin_) return ev;  // more fragments to come
    inMessage_ = false;
    idle_ = 0;
    // UTF-8 is checked on the whole message, so a character split across fragments passes.
    if (messageType_ == Opcode::Text && !validUTF8(message_)) {
        message_.clear();
        return fail(kCloseInvalidData, "text message is not valid UTF-8");
    }
    ev.kind = FrameEvent::Kind::Message;
    ev.type = messageType_;
    ev.data = std::move(message_);
    // message_ is set to a known empty state after the move.
    message_ = std::string();
    return ev;
}

// Consumes bytes from the front of in and returns at most one event. It returns the default event
// when in runs out mid-header or mid-payload, and the next call resumes where this one stopped.
FrameEvent FrameDecoder::next(std::string_view& in) {
    if (failCode_ != 0) {
        FrameEvent ev;
        ev.kind = FrameEvent::Kind::Fail;
        ev.code = failCode_;
        ev.data = failure_;
        return ev;
    }
    for (;;) {
        if (stage_ == Stage::Header) {
            // The header needs 2 bytes, plus 2 or 8 for an extended length, plus 4 when the mask
            // bit is set. A masked frame's key is read before startFrame refuses it.
            for (;;) {
                std::size_t need = 2;
                if (headerLen_ >= 2) {
                    const std::uint8_t len7 = header_[1] & 0x7F;
                    need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
                    if ((header_[1] & 0x80) != 0) need += 4;
                }
                if (headerLen_ >= need) break;
                if (in.empty()) return {};
                header_[headerLen_++] = static_cast<std::uint8_t>(in.front());
                in.remove_prefix(1);
            }
            FrameEvent ev;
            if (startFrame(ev)) return ev;
        }
        // A zero-length payload skips straight to endFrame.
        if (left_ > 0) {
            if (in.empty()) return {};
            const std::size_t k = left_ < in.size() ? static_cast<std::size_t>(left_) : in.size();
            const bool control = static_cast<std::uint8_t>(op_) >= 0x8;
            (control ? control_ : message_).append(in.data(), k);
            in.remove_prefix(k);
            left_ -= k;
            if (left_ > 0) return {};
        }
        // The header state is reset before endFrame, so the loop can start on the next frame in
        // the same input.
        stage_ = Stage::Header;
        headerLen_ = 0;
        FrameEvent ev = endFrame();
        if (ev.kind != FrameEvent::Kind::None) return ev;
    }
}

}  // namespace tolvo::websocket
