// The run context: made once in main and handed to every command as the tree
// is built. It holds what a command needs from outside itself: the settings
// of this run, the output streams, the clock, the interrupt, and the one
// place that makes transports and clients. Commands never build a transport
// themselves, so a test runs any command with a fake transport and clock.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "cmd/common/settings.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json/value.h"
#include "platform/term.h"
#include "platform/websocket.h"

namespace tolvo::cmd {

// What a transport carries: the service client's requests (a files-backed
// client keeps the persistent cookie jar), or plain exchanges without
// cookies (management calls, read's downloads, the version check).
enum class TransportUse { Service, ServiceWithCookies, Plain };

using TransportFactory = std::function<std::shared_ptr<Transport>(TransportUse)>;
using WebSocketDialer = std::function<Result<std::unique_ptr<websocket::Connection>>(
    const std::string& url, const websocket::DialOptions& options)>;

class Context {
public:
    // The process's streams and clocks, Ctrl-C, curl transports and real
    // WebSocket connections. Nothing is opened until a command asks.
    Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Storage of the root's persistent flags and of the chosen group's
    // --json switch (only one group's flags are ever set in a run).
    RootOptions rootFlags;
    GroupOptions groupFlags;

    // The flags over the environment, resolved at the first call (after
    // the command line is parsed) and kept for the run.
    const Settings& settings();
    // Replaces them (tests).
    void setSettings(Settings s) { settings_ = std::move(s); }
    EnvLookup env = envValue;

    // Where every command writes: results on out, everything else on err.
    // The tree takes them when it is built (help and usage go there too), so
    // set them first.
    std::ostream& out() const { return *out_; }
    std::ostream& err() const { return *err_; }
    void setStreams(std::ostream& out, std::ostream& err) {
        out_ = &out;
        err_ = &err;
    }
    // Whether this run's command line turned on a --json switch; the tree
    // answers it once it is built.
    std::function<bool()> jsonOutput = [] { return false; };
    // Under --json, how a failure the command did not report itself goes on
    // out: one {"ok":false,"error":...} document unless a command whose
    // output is a stream of events sets its own (a sign-in's last event).
    std::function<Status(std::ostream& out, const json::Value& error)> writeJSONFailure;

    // Descriptors of the commands that read or relay raw bytes.
    int stdinFd = STDIN_FILENO;
    int stdoutFd = STDOUT_FILENO;

    // The clock: wall time (Retry-After dates), steady time (waits), and a
    // pause that Ctrl-C ends.
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    std::function<Status(std::chrono::nanoseconds)> sleep;
    // What ends a wait early: Ctrl-C.
    std::function<term::Cancellation()> cancellation;

    // Every transport of the run comes from here.
    TransportFactory newTransport;
    WebSocketDialer dialWebSocket;

    // The plain transport, made at the first call and shared for the run.
    Transport& plainTransport();
    // The service client: the run's API address, the CLI's User-Agent, this
    // context's clock; files-backed unless stateless.
    client::Client newServiceClient(const std::string& token, const std::string& orgID, bool stateless);

private:
    std::optional<Settings> settings_;
    std::ostream* out_;
    std::ostream* err_;
    std::shared_ptr<Transport> plain_;
};

}  // namespace tolvo::cmd
