// The curl transport's deadlines against a loopback server that paces its
// replies: a transfer that keeps moving outlasts the deadline, a silence
// does not, a script's answer is waited for as long as it was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/http.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Serves one connection at a time: reads the request (head and announced
// body), then hands the socket to the reply script. Pauses in a script end
// early when the server stops.
class PacedServer {
public:
    using Script = std::function<void(PacedServer&, int fd)>;

    explicit PacedServer(Script script) : script_(std::move(script)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        stop_ = true;
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }
    std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

    // Sleeps d unless the server stops first; false once it has.
    bool pause(milliseconds d) {
        const auto until = Clock::now() + d;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(10ms);
        return !stop_;
    }
    static void put(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            fs::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            script_(*this, conn.get());
        }
    }

    Script script_;
    fs::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";

// 3000 bytes, 100 every 100 ms: three seconds of a body that keeps moving.
void dribble(PacedServer& s, int fd) {
    PacedServer::put(fd, std::string(kHead) + "Content-Length: 3000\r\n\r\n");
    for (int i = 0; i < 30 && s.pause(100ms); ++i) PacedServer::put(fd, std::string(100, 'x'));
}

// The head and a few bytes, then nothing.
void stall(PacedServer& s, int fd) {
    PacedServer::put(fd, std::string(kHead) + "Content-Length: 3000\r\n\r\nxxxx");
    s.pause(10s);
}

// Two silent seconds (a script running), then the whole answer at once.
void think(PacedServer& s, int fd) {
    if (s.pause(2s)) PacedServer::put(fd, std::string(kHead) + "Content-Length: 2\r\n\r\nok");
}

TEST(TransferPace, DeadlinesBoundSilencesNotTransfers) {
    struct Case {
        const char* name;
        PacedServer::Script script;
        Pace pace;
        milliseconds answerWait;
        std::string wantBody;  // empty: a time-out is expected
        bool wantDuringRead;
    };
    const Case cases[] = {
        {"a body moving for 3 s", dribble, Pace::Transfer, 0ms, std::string(3000, 'x'), false},
        {"the same, a small call: the whole exchange is bounded", dribble, Pace::Whole, 0ms, "", true},
        {"a body that stops moving", stall, Pace::Transfer, 0ms, "", true},
        {"a script's answer after 2 s, given 4", think, Pace::Transfer, 4000ms, "ok", false},
        {"the same answer, given nothing beyond the deadline", think, Pace::Transfer, 0ms, "", false},
    };
    for (const auto& tc : cases) {
        PacedServer server(tc.script);
        auto req = newRequest("POST", server.url());
        ASSERT_TRUE(req);
        req->body = std::string("{}");
        req->pace = tc.pace;
        req->answerWait = tc.answerWait;
        CurlTransport transport;
        const auto start = Clock::now();
        auto r = transport.send(*req, 1000ms);
        const auto took = Clock::now() - start;
        if (!tc.wantBody.empty()) {
            ASSERT_TRUE(r) << tc.name << ": " << r.error().text();
            EXPECT_EQ(r->body, tc.wantBody) << tc.name;
            continue;
        }
        ASSERT_FALSE(r) << tc.name;
        const auto* t = r.error().as<TransportError>();
        ASSERT_NE(t, nullptr) << tc.name;
        EXPECT_EQ(r.error().text(), "request timed out after 1s (" + server.peer() + ")") << tc.name;
        EXPECT_EQ(t->duringRead, tc.wantDuringRead) << tc.name;
        EXPECT_TRUE(t->requestSent) << tc.name;
        EXPECT_LT(took, 2500ms) << tc.name;
    }
}

}  // namespace
}  // namespace tolvo
