// The WebSocket frame decoder on a server's byte stream, and the reading of
// the upgrade answer. The first byte chooses: with its top bit set the rest
// is an upgrade answer; otherwise its low bits pick the message limit and
// the rest is the stream, decoded once whole and once in small pieces (the
// pieces' sizes taken from the bytes themselves), which must agree.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "platform/websocket_codec.h"

namespace tolvo::fuzz {

namespace {

using websocket::FrameEvent;


bool same(const FrameEvent& a, const FrameEvent& b) {
    return a.kind == b.kind && a.type == b.type && a.code == b.code && a.data == b.data;
}

void checkEvent(const FrameEvent& ev, std::uint64_t limit) {
    switch (ev.kind) {
    case FrameEvent::Kind::Message:
        FUZZ_CHECK(ev.data.size() <= limit, "");
        FUZZ_CHECK(ev.type == websocket::Opcode::Text || ev.type == websocket::Opcode::Binary, "");
        if (ev.type == websocket::Opcode::Text) FUZZ_CHECK(websocket::validUTF8(ev.data), "");
        break;
    case FrameEvent::Kind::Ping:
    case FrameEvent::Kind::Pong:
        FUZZ_CHECK(ev.data.size() <= websocket::kMaxControlPayload, "");
        break;
    case FrameEvent::Kind::Close:
        FUZZ_CHECK(ev.code == websocket::kCloseNoStatus || websocket::validCloseCode(ev.code), "");
        FUZZ_CHECK(ev.data.size() <= websocket::kMaxControlPayload - 2 && websocket::validUTF8(ev.data), "");
        break;
    case FrameEvent::Kind::Fail:
        FUZZ_CHECK(ev.code == websocket::kCloseProtocolError || ev.code == websocket::kCloseInvalidData ||
                       ev.code == websocket::kCloseTooBig,
                   ev.data);
        break;
    case FrameEvent::Kind::None:
        FUZZ_CHECK(false, "None reported as an event");
    }
}

// Feeds pieces in order; stops at the first failure.
std::vector<FrameEvent> decode(const std::vector<std::string_view>& pieces, std::uint64_t limit) {
    websocket::FrameDecoder d(limit);
    std::vector<FrameEvent> out;
    for (std::string_view piece : pieces) {
        for (;;) {
            const std::size_t before = piece.size();
            FrameEvent ev = d.next(piece);
            if (ev.kind == FrameEvent::Kind::None) {
                FUZZ_CHECK(piece.empty(), "None before the bytes ran out");
                break;
            }
            FUZZ_CHECK(piece.size() <= before, "");
            checkEvent(ev, limit);
            out.push_back(std::move(ev));
            if (out.back().kind == FrameEvent::Kind::Fail) {
                // Failed for good.
                std::string_view more = "\x81\x01x";
                FrameEvent again = d.next(more);
                FUZZ_CHECK(same(again, out.back()), "");
                return out;
            }
        }
    }
    return out;
}

}  // namespace

int websocketFrames(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (mode & 0x80) {
        auto r = websocket::parseUpgradeResponse(in);
        if (r) {
            FUZZ_CHECK(r->status >= 0, "");
            (void)r->header("Sec-WebSocket-Accept");
            (void)websocket::checkUpgrade(*r, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", (mode & 1) ? "tolvo" : "");
        }
        return 0;
    }

    static constexpr std::uint64_t kLimits[] = {0, 1, 2, 125, 126, 65535, 65536, 1 << 20};
    const std::uint64_t limit = kLimits[mode & 7];
    const auto whole = decode({in}, limit);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0, k = 0; at < in.size(); ++k) {
        const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + static_cast<unsigned char>(in[k % in.size()]) % 7);
        pieces.push_back(in.substr(at, n));
        at += n;
    }
    const auto split = decode(pieces, limit);
    FUZZ_CHECK(whole.size() == split.size(), "");
    for (std::size_t i = 0; i < whole.size(); ++i) FUZZ_CHECK(same(whole[i], split[i]), "");
    return 0;
}

}  // namespace tolvo::fuzz
