// tolvo-driver ws: drives the WebSocket layer against a server, one command
// per input line, so end-to-end tests can exercise it against independent
// server implementations.
//
//   tolvo-driver ws [--subprotocol P] [--header NAME:VALUE]... [--timeout-ms N]
//                   [--read-limit N] [--close-wait-ms N] URL
//
// Prints "open" (or "dial error: <text>" and, for a refused upgrade,
// "http status N", then exits 1). Commands, each answered by one line:
//   send TEXT        -> "sent" or "error: <text>"
//   sendhex HEX      -> sends the bytes as a text message
//   sendsize N       -> sends a text message of N "a" bytes
//   read             -> "message <type> <size> <first 200 bytes, escaped>"
//   readfull         -> the same with every byte
//                       or "error: <text>" [+ " (close status N)"]
//   deadline MS      -> reads and sends fail after MS milliseconds from now
//   close [CODE]     -> "closed, peer status N|none"
//   drop             -> "dropped"
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"
#include "platform/text.h"
#include "platform/websocket.h"

namespace {

std::optional<long long> parseInt(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

int usage(std::string_view why) {
    std::cerr << "tolvo-driver: " << why << "\n"
              << "usage: tolvo-driver ws [--subprotocol P] [--header NAME:VALUE]... [--timeout-ms N]\n"
                 "                       [--read-limit N] [--close-wait-ms N] URL\n";
    return 2;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        out += static_cast<char>(v);
    }
    return out;
}

}  // namespace

int driverWebSocket(const std::vector<std::string_view>& args) {
    using namespace tolvo;
    websocket::DialOptions options;
    std::optional<long long> readLimit;
    long long closeWaitMs = 2000;
    std::string url;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--subprotocol") {
            auto v = value();
            if (!v) return usage("--subprotocol needs a value");
            options.subprotocol = std::string(*v);
        } else if (a == "--header") {
            auto v = value();
            if (!v) return usage("--header needs a value");
            auto colon = v->find(':');
            if (colon == std::string_view::npos) return usage("--header wants NAME:VALUE");
            options.headers.push_back({std::string(v->substr(0, colon)), std::string(v->substr(colon + 1))});
        } else if (a == "--timeout-ms") {
            auto v = value();
            auto n = v ? parseInt(*v) : std::nullopt;
            if (!n) return usage("--timeout-ms needs a number");
            options.timeout = std::chrono::milliseconds(*n);
        } else if (a == "--read-limit") {
            auto v = value();
            readLimit = v ? parseInt(*v) : std::nullopt;
            if (!readLimit) return usage("--read-limit needs a number");
        } else if (a == "--close-wait-ms") {
            auto v = value();
            auto n = v ? parseInt(*v) : std::nullopt;
            if (!n) return usage("--close-wait-ms needs a number");
            closeWaitMs = *n;
        } else if (url.empty()) {
            url = std::string(a);
        } else {
            return usage("one URL only");
        }
    }
    if (url.empty()) return usage("no URL");

    auto dialed = websocket::Connection::dial(url, options);
    if (!dialed) {
        std::cout << "dial error: " << dialed.error().text() << "\n";
        if (auto* refused = dialed.error().as<websocket::UpgradeRefused>())
            std::cout << "http status " << refused->status << "\n";
        return 1;
    }
    auto conn = std::move(*dialed);
    if (readLimit) conn->setReadLimit(static_cast<std::uint64_t>(*readLimit));
    std::cout << "open" << std::endl;

    auto report = [](const Error& e) {
        std::cout << "error: " << e.text();
        if (auto* closed = e.as<websocket::CloseReceived>()) std::cout << " (close status " << closed->code << ")";
        std::cout << std::endl;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string_view l = line;
        auto space = l.find(' ');
        std::string_view word = l.substr(0, space);
        std::string_view rest = space == std::string_view::npos ? std::string_view() : l.substr(space + 1);
        if (word == "send" || word == "sendhex" || word == "sendsize") {
            std::string payload = word == "send"      ? std::string(rest)
                                  : word == "sendhex" ? fromHex(rest)
                                                      : std::string(static_cast<std::size_t>(parseInt(rest).value_or(0)), 'a');
            if (auto st = conn->sendText(payload); !st)
                report(st.error());
            else
                std::cout << "sent" << std::endl;
        } else if (word == "read" || word == "readfull") {
            auto m = conn->read();
            if (!m) {
                report(m.error());
                continue;
            }
            std::cout << "message " << websocket::messageTypeName(m->type) << " " << m->data.size() << " "
                      << text::visible(word == "read" ? std::string_view(m->data).substr(0, 200) : std::string_view(m->data))
                      << std::endl;
        } else if (word == "deadline") {
            auto ms = parseInt(rest).value_or(0);
            conn->setDeadline(websocket::Clock::now() + std::chrono::milliseconds(ms), std::chrono::milliseconds(ms));
            std::cout << "deadline set" << std::endl;
        } else if (word == "close") {
            int code = static_cast<int>(parseInt(rest).value_or(websocket::kCloseNormal));
            conn->close(code, {}, std::chrono::milliseconds(closeWaitMs));
            auto peer = conn->peerCloseStatus();
            std::cout << "closed, peer status " << (peer ? std::to_string(*peer) : std::string("none")) << std::endl;
        } else if (word == "drop") {
            conn->drop();
            std::cout << "dropped" << std::endl;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
    return 0;
}
