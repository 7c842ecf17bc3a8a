#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/websocket.h"
#include "platform/websocket_codec.h"

namespace tolvo::websocket {
namespace {

using Kind = FrameEvent::Kind;

// A frame as a server sends it: unmasked unless a key is given.
std::string serverFrame(unsigned opcode, bool fin, std::string_view payload, const MaskKey* key = nullptr,
                        unsigned rsv = 0) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
    const std::uint8_t maskBit = key ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(maskBit | n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(maskBit | 127);
        for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((std::uint64_t(n) >> s) & 0xFF);
    }
    std::string body(payload);
    if (key) {
        for (auto b : *key) f += static_cast<char>(b);
        applyMask(body.data(), body.size(), *key, 0);
    }
    return f + body;
}

std::string closeFrame(int code, std::string_view reason = {}) { return serverFrame(0x8, true, closePayload(code, reason)); }

// Every event of bytes fed at once, then fed one byte at a time: both must agree.
std::vector<FrameEvent> decodeAll(const std::string& bytes, std::uint64_t limit = 1 << 20) {
    std::vector<FrameEvent> whole, trickled;
    {
        FrameDecoder d(limit);
        std::string_view in = bytes;
        for (;;) {
            FrameEvent ev = d.next(in);
            if (ev.kind == Kind::None) break;
            whole.push_back(ev);
            if (ev.kind == Kind::Fail) break;
        }
    }
    {
        FrameDecoder d(limit);
        bool failed = false;
        for (std::size_t i = 0; i < bytes.size() && !failed; ++i) {
            std::string_view in(bytes.data() + i, 1);
            while (!failed) {
                FrameEvent ev = d.next(in);
                if (ev.kind == Kind::None) break;
                failed = ev.kind == Kind::Fail;
                trickled.push_back(ev);
            }
        }
    }
    EXPECT_EQ(whole.size(), trickled.size());
    for (std::size_t i = 0; i < whole.size() && i < trickled.size(); ++i) {
        EXPECT_EQ(whole[i].kind, trickled[i].kind);
        EXPECT_EQ(whole[i].data, trickled[i].data);
        EXPECT_EQ(whole[i].code, trickled[i].code);
    }
    return whole;
}

// A short picture of events for table comparisons: "text:hello ping:x close:1000:bye fail:1002".
std::string describe(const std::vector<FrameEvent>& events) {
    std::string out;
    for (const auto& ev : events) {
        if (!out.empty()) out += " ";
        switch (ev.kind) {
        case Kind::Message: out += (ev.type == Opcode::Text ? "text:" : "binary:") + ev.data; break;
        case Kind::Ping: out += "ping:" + ev.data; break;
        case Kind::Pong: out += "pong:" + ev.data; break;
        case Kind::Close: out += "close:" + std::to_string(ev.code) + ":" + ev.data; break;
        case Kind::Fail: out += "fail:" + std::to_string(ev.code); break;
        case Kind::None: out += "none"; break;
        }
    }
    return out;
}

TEST(WebSocketDecoder, FramesToEvents) {
    const MaskKey key{1, 2, 3, 4};
    const std::string e1 = "\xc3", e2 = "\xa9";  // "é" split in two
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    std::vector<Case> cases = {
        {"text", serverFrame(1, true, "hello"), "text:hello"},
        {"binary", serverFrame(2, true, std::string("\0\1", 2)), std::string("binary:\0\1", 9)},
        {"empty text", serverFrame(1, true, ""), "text:"},
        {"fragments joined", serverFrame(1, false, "he") + serverFrame(0, false, "l") + serverFrame(0, true, "lo"),
         "text:hello"},
        {"control frames between fragments",
         serverFrame(1, false, "a") + serverFrame(9, true, "p") + serverFrame(10, true, "q") + serverFrame(0, true, "b"),
         "ping:p pong:q text:ab"},
        {"character split across fragments", serverFrame(1, false, e1) + serverFrame(0, true, e2), "text:\xc3\xa9"},
        {"two messages", serverFrame(1, true, "a") + serverFrame(2, true, "b"), "text:a binary:b"},
        {"16-bit length", serverFrame(1, true, std::string(300, 'x')), "text:" + std::string(300, 'x')},
        {"64-bit length", serverFrame(1, true, std::string(70000, 'y')), "text:" + std::string(70000, 'y')},
        {"close with reason", closeFrame(4404, "gone"), "close:4404:gone"},
        {"close without status", serverFrame(8, true, ""), "close:1005:"},
        {"masked frame", serverFrame(1, true, "hi", &key), "fail:1002"},
        {"reserved bit", serverFrame(1, true, "hi", nullptr, 0x40), "fail:1002"},
        {"unknown opcode", serverFrame(3, true, "hi"), "fail:1002"},
        {"fragmented control", serverFrame(9, false, "p"), "fail:1002"},
        {"long control", serverFrame(9, true, std::string(126, 'p')), "fail:1002"},
        {"continuation alone", serverFrame(0, true, "x"), "fail:1002"},
        {"message inside a fragmented one", serverFrame(1, false, "a") + serverFrame(1, true, "b"), "fail:1002"},
        {"invalid UTF-8 text", serverFrame(1, true, "a\xff"), "fail:1007"},
        {"truncated character at the end", serverFrame(1, false, "a") + serverFrame(0, true, e1), "fail:1007"},
        {"invalid UTF-8 binary is fine", serverFrame(2, true, "\xff"), "binary:\xff"},
        {"one-byte close", serverFrame(8, true, "x"), "fail:1002"},
        {"close status 999", closeFrame(999), "fail:1002"},
        {"close status 1005", closeFrame(1005), "fail:1002"},
        {"close status 1006", closeFrame(1006), "fail:1002"},
        {"close status 5000", closeFrame(5000), "fail:1002"},
        {"close reason not UTF-8", serverFrame(8, true, std::string("\x03\xe8\xff", 3)), "fail:1007"},
        {"64-bit length with the top bit", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), "fail:1002"},
        {"events stop at a failure", serverFrame(1, true, "a") + serverFrame(3, true, "") + serverFrame(1, true, "b"),
         "text:a fail:1002"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(decodeAll(c.bytes)), c.want) << c.name;
}

TEST(WebSocketDecoder, RefusesAnOversizedMessageFromItsHeader) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    std::vector<Case> cases = {
        {"at the limit", serverFrame(1, true, std::string(10, 'a')), "text:aaaaaaaaaa"},
        {"one past", serverFrame(1, true, std::string(11, 'a')), "fail:1009"},
        {"fragments past", serverFrame(1, false, std::string(6, 'a')) + serverFrame(0, true, std::string(5, 'a')),
         "fail:1009"},
        {"control frames do not count", serverFrame(9, true, std::string(100, 'p')), "ping:" + std::string(100, 'p')},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(decodeAll(c.bytes, 10)), c.want) << c.name;

    // Only the header is needed: a 2^62-byte announcement fails at once,
    // nothing read or reserved, with the limit in the text.
    FrameDecoder d(64ull << 20);
    std::string header("\x81\x7f\x40\0\0\0\0\0\0\0", 10);
    std::string_view in = header;
    FrameEvent ev = d.next(in);
    EXPECT_EQ(ev.kind, Kind::Fail);
    EXPECT_EQ(ev.code, kCloseTooBig);
    EXPECT_EQ(ev.data, "message larger than 64 MiB");
    // And it keeps failing.
    std::string_view more = "\x81\x00";
    EXPECT_EQ(d.next(more).kind, Kind::Fail);
}

TEST(WebSocketDecoder, BoundsFramesThatCarryNothing) {
    const std::string pong = serverFrame(0xA, true, "");
    std::string idle;
    for (std::size_t i = 0; i < kMaxIdleFrames; ++i) idle += i % 2 ? pong : serverFrame(9, true, "p");
    std::string emptyFragments = serverFrame(1, false, "");
    for (std::size_t i = 1; i < kMaxIdleFrames; ++i) emptyFragments += serverFrame(0, false, "");
    // As many as allowed, then a message, which starts the count again.
    auto events = decodeAll(idle + serverFrame(1, true, "a") + idle + serverFrame(1, true, "b"));
    ASSERT_EQ(events.size(), 2 * kMaxIdleFrames + 2);
    EXPECT_EQ(describe({events[kMaxIdleFrames], events.back()}), "text:a text:b");
    events = decodeAll(emptyFragments + serverFrame(0, true, "c"));
    EXPECT_EQ(describe(events), "text:c");
    // One more is refused, with control frames and empty fragments counted together.
    for (const std::string& over : {idle + pong, emptyFragments + serverFrame(9, true, ""),
                                    emptyFragments + serverFrame(0, false, "")}) {
        events = decodeAll(over);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(describe({events.back()}), "fail:1008");
        EXPECT_EQ(events.back().data, "more than 10000 control frames and empty fragments between two messages");
    }
}

TEST(WebSocketCodec, ClientFrameHeaders) {
    const MaskKey key{0xA, 0xB, 0xC, 0xD};
    struct Case {
        std::uint64_t length;
        std::string want;
    };
    std::vector<Case> cases = {
        {0, std::string("\x81\x80\x0a\x0b\x0c\x0d", 6)},
        {125, std::string("\x81\xfd\x0a\x0b\x0c\x0d", 6)},
        {126, std::string("\x81\xfe\x00\x7e\x0a\x0b\x0c\x0d", 8)},
        {65535, std::string("\x81\xfe\xff\xff\x0a\x0b\x0c\x0d", 8)},
        {65536, std::string("\x81\xff\0\0\0\0\0\x01\0\0\x0a\x0b\x0c\x0d", 14)},
    };
    for (const auto& c : cases) EXPECT_EQ(frameHeader(Opcode::Text, true, c.length, key), c.want) << c.length;
    EXPECT_EQ(frameHeader(Opcode::Close, false, 2, key)[0], '\x08');
}

TEST(WebSocketCodec, MaskingIsTheSameInAnyPieces) {
    const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
    std::string plain;
    for (int i = 0; i < 1000; ++i) plain += static_cast<char>(i * 7);
    std::string whole = plain;
    applyMask(whole.data(), whole.size(), key, 0);
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(whole[i]), static_cast<unsigned char>(plain[i] ^ key[i % 4])) << i;
    for (std::size_t split : {1u, 3u, 5u, 999u}) {
        std::string pieces = plain;
        applyMask(pieces.data(), split, key, 0);
        applyMask(pieces.data() + split, pieces.size() - split, key, split);
        EXPECT_EQ(pieces, whole) << split;
    }
    // RFC 6455's example: "Hello" masked with 37 fa 21 3d.
    std::string hello = "Hello";
    applyMask(hello.data(), hello.size(), key, 0);
    EXPECT_EQ(hello, "\x7f\x9f\x4d\x51\x58");
}

TEST(WebSocketCodec, ClosePayloadsAndCodes) {
    EXPECT_EQ(closePayload(1000, ""), std::string("\x03\xe8", 2));
    EXPECT_EQ(closePayload(4404, "gone"), std::string("\x11\x34gone", 6));
    // Cut to fit a control frame, never inside a character.
    std::string longReason;
    for (int i = 0; i < 100; ++i) longReason += "\xc3\xa9";
    std::string p = closePayload(1000, longReason);
    EXPECT_LE(p.size(), kMaxControlPayload);
    EXPECT_TRUE(validUTF8(p.substr(2)));
    EXPECT_EQ(p.size(), 124u);

    for (int code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4404, 4999}) EXPECT_TRUE(validCloseCode(code)) << code;
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(validCloseCode(code)) << code;
}

TEST(WebSocketCodec, Utf8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    std::vector<Case> cases = {
        {"", true},
        {"plain ascii, longer than one word of eight bytes", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"abcdefgh\x80", false},      // stray continuation after a word
        {"\xe2\x82", false},          // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(validUTF8(c.bytes), c.valid) << c.bytes;
}

TEST(WebSocketHandshake, RequestText) {
    auto r = upgradeRequest("example.com:8080", "/v0/xlsx/ws?a=1", "dGhlIHNhbXBsZSBub25jZQ==", "bearer-k",
                            {{"User-Agent", "tolvo-cli/1.0"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r,
              "GET /v0/xlsx/ws?a=1 HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: bearer-k\r\n"
              "User-Agent: tolvo-cli/1.0\r\n"
              "\r\n");
    auto none = upgradeRequest("h", "/", "k", "", {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(WebSocketHandshake, RefusesLineBreaksNamingOnlyTheHeader) {
    const std::string secret = "s3cr3t-value";
    struct Case {
        std::string subprotocol;
        std::vector<Header> headers;
        std::string want;
    };
    std::vector<Case> cases = {
        {"bearer-" + secret + "\r\nX: y", {}, "invalid header field \"Sec-WebSocket-Protocol\""},
        {"bearer-" + secret + std::string("\0", 1), {}, "invalid header field \"Sec-WebSocket-Protocol\""},
        {"", {{"User-Agent", secret + "\n"}}, "invalid header field \"User-Agent\""},
        {"", {{"X-Bad\r", secret}}, "invalid header field \"X-Bad\\x0d\""},
        {"", {{"A:B", secret}}, "invalid header field \"A:B\""},
        {"", {{"", secret}}, "invalid header field \"\""},
    };
    for (const auto& c : cases) {
        auto r = upgradeRequest("h", "/", "k", c.subprotocol, c.headers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want);
        EXPECT_EQ(r.error().text().find(secret), std::string::npos);
    }
    EXPECT_FALSE(upgradeRequest("h", "/a b", "k", "", {}));
}

TEST(WebSocketHandshake, AnswerChecks) {
    auto accept = acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ==");
    ASSERT_TRUE(accept) << accept.error().text();
    EXPECT_EQ(*accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example

    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    struct Case {
        const char* name;
        std::string extra;
        std::string subprotocol;
        std::string wantError;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"plain", "", "", ""},
        {"offered subprotocol echoed", "Sec-WebSocket-Protocol: bearer-k\r\n", "bearer-k", ""},
        {"offered subprotocol not echoed", "", "bearer-k", ""},
        {"subprotocol not offered", "Sec-WebSocket-Protocol: other\r\n", "",
         "bad handshake: the server chose a subprotocol that was not offered"},
        {"another subprotocol", "Sec-WebSocket-Protocol: bearer-x\r\n", "bearer-k",
         "bad handshake: the server chose a subprotocol that was not offered"},
        {"extension", "Sec-WebSocket-Extensions: permessage-deflate\r\n", "",
         "bad handshake: the server chose an extension that was not offered"},
    };
    for (const auto& c : cases) {
        auto r = parseUpgradeResponse(good + c.extra + "\r\n");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 101);
        auto st = checkUpgrade(*r, *accept, c.subprotocol);
        EXPECT_EQ(st ? std::string() : st.error().text(), c.wantError) << c.name;
    }
    auto wrongKey = parseUpgradeResponse(
        "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n");
    ASSERT_TRUE(wrongKey);
    EXPECT_EQ(checkUpgrade(*wrongKey, *accept, "").error().text(),
              "bad handshake: Sec-WebSocket-Accept does not match the key sent");
    auto noUpgrade = parseUpgradeResponse("HTTP/1.1 101 OK\r\nConnection: upgrade\r\n\r\n");
    ASSERT_TRUE(noUpgrade);
    EXPECT_FALSE(checkUpgrade(*noUpgrade, *accept, ""));

    auto refused = parseUpgradeResponse("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->reason, "Forbidden");
    for (std::string bad : {"", "SSH-2.0\r\n", "HTTP/1.1 1x1 OK\r\n", "HTTP/1.1 101 OK\r\nno colon\r\n"})
        EXPECT_FALSE(parseUpgradeResponse(bad)) << bad;
}

// ---------------------------------------------------------------- connection over a scripted stream

struct Wire {
    std::string fromServer;  // what recv hands out, in pieces of at most `piece` bytes
    std::size_t pos = 0;
    std::size_t piece = 7;
    std::string fromClient;  // everything sent
    bool ended = false;      // the stream was dropped
};

class ScriptedStream final : public Stream {
public:
    explicit ScriptedStream(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
    ~ScriptedStream() override { w_->ended = true; }
    Result<std::size_t> send(std::string_view data, Clock::time_point) override {
        // Short writes, so frames go out in several sends.
        std::size_t n = std::min<std::size_t>(data.size(), 5000);
        w_->fromClient.append(data.substr(0, n));
        return n;
    }
    Result<std::size_t> recv(char* buf, std::size_t n, Clock::time_point) override {
        if (w_->pos >= w_->fromServer.size()) return fail(timedOut(std::chrono::milliseconds(5)));
        std::size_t k = std::min({n, w_->piece, w_->fromServer.size() - w_->pos});
        std::memcpy(buf, w_->fromServer.data() + w_->pos, k);
        w_->pos += k;
        return k;
    }
    Error timedOut(std::chrono::milliseconds) const override { return Error("silent peer"); }

private:
    std::shared_ptr<Wire> w_;
};

struct ClientFrame {
    unsigned opcode;
    bool fin;
    std::string payload;
};

// The client's frames, unmasked; every one must be masked.
std::vector<ClientFrame> clientFrames(std::string_view bytes) {
    std::vector<ClientFrame> out;
    while (!bytes.empty()) {
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        ClientFrame f{b(0) & 0x0Fu, (b(0) & 0x80) != 0, {}};
        EXPECT_TRUE(b(1) & 0x80) << "unmasked client frame";
        std::uint64_t len = b(1) & 0x7F;
        std::size_t at = 2;
        if (len == 126) {
            len = (b(2) << 8) | b(3);
            at = 4;
        } else if (len == 127) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | b(i);
            at = 10;
        }
        MaskKey key{b(at), b(at + 1), b(at + 2), b(at + 3)};
        at += 4;
        f.payload = std::string(bytes.substr(at, len));
        applyMask(f.payload.data(), f.payload.size(), key, 0);
        out.push_back(std::move(f));
        bytes.remove_prefix(at + len);
    }
    return out;
}

TEST(WebSocketConnection, AnswersPingsAndServerCloses) {
    auto wire = std::make_shared<Wire>();
    wire->fromServer = serverFrame(1, false, "par") + serverFrame(9, true, "are you there") +
                       serverFrame(0, true, "ts") + closeFrame(4404, "file gone");
    Connection c(std::make_unique<ScriptedStream>(wire), serverFrame(1, true, "early"));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "early");  // bytes that came with the upgrade's answer
    auto second = c.read();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->type, MessageType::Text);
    EXPECT_EQ(second->data, "parts");
    auto third = c.read();
    ASSERT_FALSE(third);
    auto* closed = third.error().as<CloseReceived>();
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->code, 4404);
    EXPECT_EQ(third.error().text(), "connection closed by the server (status 4404: file gone)");
    EXPECT_EQ(c.peerCloseStatus(), 4404);
    EXPECT_FALSE(c.open());
    EXPECT_TRUE(wire->ended);

    auto frames = clientFrames(wire->fromClient);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0xAu);  // the pong, with the ping's payload
    EXPECT_EQ(frames[0].payload, "are you there");
    EXPECT_EQ(frames[1].opcode, 0x8u);  // the close echoed
    EXPECT_EQ(frames[1].payload, closePayload(4404, ""));
    c.close();  // nothing left to do
}

TEST(WebSocketConnection, ClosingHandshake) {
    struct Case {
        const char* name;
        std::string serverSends;
        std::optional<int> peer;
    };
    std::vector<Case> cases = {
        {"answered", closeFrame(1000), 1000},
        {"messages before the answer are dropped", serverFrame(1, true, "late") + closeFrame(1000), 1000},
        {"silent peer", "", std::nullopt},
        {"broken answer", serverFrame(3, true, ""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto wire = std::make_shared<Wire>();
        wire->fromServer = c.serverSends;
        Connection conn(std::make_unique<ScriptedStream>(wire));
        conn.close();
        EXPECT_FALSE(conn.open()) << c.name;
        EXPECT_TRUE(wire->ended) << c.name;
        EXPECT_EQ(conn.peerCloseStatus(), c.peer) << c.name;
        auto frames = clientFrames(wire->fromClient);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].opcode, 0x8u);
        EXPECT_EQ(frames[0].payload, std::string("\x03\xe8", 2)) << c.name;  // 1000, empty reason
    }
}

// A peer that always has bytes ready: head once, then repeat for ever. It
// never waits, so only the connection's own checks can end a read; after
// kGiveUp it ends the stream, so that a connection without them fails its
// test instead of hanging it.
class EndlessStream final : public Stream {
public:
    static constexpr std::chrono::seconds kGiveUp{3};
    EndlessStream(std::string head, std::string repeat) : head_(std::move(head)), repeat_(std::move(repeat)) {}
    Result<std::size_t> send(std::string_view data, Clock::time_point) override { return data.size(); }
    Result<std::size_t> recv(char* buf, std::size_t n, Clock::time_point) override {
        if (Clock::now() - started_ > kGiveUp) return 0;
        std::size_t k = 0;
        for (; k < n && k < 4096; ++k) {
            if (pos_ < head_.size()) {
                buf[k] = head_[pos_++];
            } else {
                buf[k] = repeat_[(pos_++ - head_.size()) % repeat_.size()];
            }
        }
        return k;
    }
    Error timedOut(std::chrono::milliseconds) const override { return Error("time limit"); }

private:
    std::string head_, repeat_;
    std::size_t pos_ = 0;
    Clock::time_point started_ = Clock::now();
};

TEST(WebSocketConnection, APeerThatKeepsSendingIsHeldToTheLimits) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string head, repeat;
        bool deadline;
        std::string wantError;
    };
    const Case cases[] = {
        // One-byte fragments of a message that never ends: only the deadline stops it.
        {"endless fragments", serverFrame(1, false, "a"), serverFrame(0, false, "b"), true, "time limit"},
        {"empty pongs", "", serverFrame(0xA, true, ""), false,
         "protocol error: more than 10000 control frames and empty fragments between two messages"},
        {"empty fragments", serverFrame(1, false, ""), serverFrame(0, false, ""), false,
         "protocol error: more than 10000 control frames and empty fragments between two messages"},
    };
    for (const auto& c : cases) {
        Connection conn(std::make_unique<EndlessStream>(c.head, c.repeat));
        conn.setReadLimit(std::uint64_t(1) << 40);
        if (c.deadline) conn.setDeadline(Clock::now() + 100ms, 100ms);
        const auto started = Clock::now();
        auto r = conn.read();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.wantError) << c.name;
        EXPECT_LT(Clock::now() - started, EndlessStream::kGiveUp) << c.name;
    }
    // A close answered by anything but a close ends at the bound all the same.
    Connection conn(std::make_unique<EndlessStream>("", serverFrame(9, true, "")));
    const auto started = Clock::now();
    conn.close(kCloseNormal, {}, 100ms);
    EXPECT_FALSE(conn.open());
    EXPECT_LT(Clock::now() - started, EndlessStream::kGiveUp);
}

TEST(WebSocketConnection, ProtocolFailuresCloseWithTheirStatus) {
    static const MaskKey kSomeKey{1, 2, 3, 4};
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::string serverSends;
        std::string wantError;
        std::string wantClose;
    };
    std::vector<Case> cases = {
        {"too large", 10, serverFrame(1, true, std::string(11, 'a')), "message larger than 10 bytes",
         closePayload(1009, "")},
        {"bad text", 100, serverFrame(1, true, "\xff"), "protocol error: text message is not valid UTF-8",
         closePayload(1007, "")},
        {"masked", 100, serverFrame(1, true, "x", &kSomeKey), "protocol error: masked frame from the server",
         closePayload(1002, "")},
        {"ended without close", 100, "", "silent peer", ""},
    };
    for (const auto& c : cases) {
        auto wire = std::make_shared<Wire>();
        wire->fromServer = c.serverSends;
        Connection conn(std::make_unique<ScriptedStream>(wire));
        conn.setReadLimit(c.limit);
        auto r = conn.read();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.wantError) << c.name;
        auto frames = clientFrames(wire->fromClient);
        if (c.wantClose.empty()) {
            EXPECT_TRUE(frames.empty()) << c.name;
        } else {
            ASSERT_EQ(frames.size(), 1u) << c.name;
            EXPECT_EQ(frames[0].payload, c.wantClose) << c.name;
            EXPECT_FALSE(conn.open()) << c.name;
        }
    }
}

TEST(WebSocketConnection, SendsOneMaskedFrameAndRefusesInvalidText) {
    auto wire = std::make_shared<Wire>();
    Connection c(std::make_unique<ScriptedStream>(wire));
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(c.sendText(big));
    ASSERT_TRUE(c.sendBinary(std::string("\xff\x00", 2)));
    auto bad = c.sendText("ok\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "text message is not valid UTF-8");
    auto frames = clientFrames(wire->fromClient);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 1u);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[0].payload, big);
    EXPECT_EQ(frames[1].opcode, 2u);
    EXPECT_EQ(frames[1].payload, std::string("\xff\x00", 2));
    EXPECT_EQ(messageTypeName(MessageType::Binary), "MessageBinary");
    EXPECT_EQ(messageTypeName(MessageType::Text), "MessageText");
}

}  // namespace
}  // namespace tolvo::websocket
