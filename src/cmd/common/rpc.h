// What the two RPC commands (xlsx rpc, gsheets rpc) share: the dial, the
// init exchange, the line reader for standard input, one round trip, the
// response line, and the close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/common/context.h"
#include "platform/error.h"
#include "platform/websocket.h"

namespace tolvo::cmd {

// One incoming message and one input line may each be this large.
inline constexpr std::uint64_t kMaxRPCMessageBytes = std::uint64_t(64) << 20;
inline constexpr std::size_t kMaxRPCLineBytes = std::size_t(64) << 20;

inline constexpr std::chrono::seconds kRPCDialTimeout{30};
inline constexpr std::chrono::seconds kRPCInitTimeout{60};

// The id every init message carries.
inline constexpr std::string_view kRPCInitID = "tolvo-init-1";

using RPCConnection = std::unique_ptr<websocket::Connection>;

// Opens the session's WebSocket through the context's dialer: User-Agent as on HTTP requests, the
// credential (when there is one) as the one subprotocol offered, "bearer-"
// and the credential, and nothing else that authenticates; 30 seconds from
// name resolution to the upgrade. The connection then reads messages of up
// to 64 MiB. Errors: "opening RPC websocket: HTTP <status>: <why>" when the
// server answered the upgrade with another status, else "opening RPC
// websocket: <why>".
Result<RPCConnection> dialRPCWebSocket(Context& ctx, const std::string& url, const std::string& credential,
                                       const std::string& userAgent);

// Sends the init message and reads the one message that answers it, both
// within 60 seconds: "sending init message: %w", "reading init response:
// %w", "reading init response: expected text frame, got MessageBinary".
// Returns the answer's text.
Result<std::string> exchangeRPCInit(websocket::Connection& conn, std::string_view initMessage);

// The failure of an init the service refused: "<code>: <message>",
// "initializing RPC session: <message>" or "initializing RPC session
// failed". The service's words are cut and hidden credentials as in every
// message built from a reply.
Error rpcInitRefused(std::string_view code, std::string_view message);

// One line out, one message back, no time limit: "sending RPC message: %w",
// "reading RPC response: %w". The message's type is the caller's to check
// (rpcTextOrError).
Result<websocket::Message> roundTripRPCLine(websocket::Connection& conn, std::string_view line);

// A response message's text, or "reading RPC response: expected text frame,
// got MessageBinary".
Result<std::string> rpcResponseText(websocket::Message m);

// The lines of standard input (or any descriptor) one at a time: a line
// ends at a line feed (a carriage return before it dropped), a last line
// without one counts, white space at both ends is removed and lines left
// empty are skipped. A line longer than 64 MiB fails ("line longer than 64
// MiB"). Ctrl-C ends a wait for input at once.
class RPCLineReader {
public:
    explicit RPCLineReader(int fd, std::size_t maxLine = kMaxRPCLineBytes) : fd_(fd), maxLine_(maxLine) {}
    // The next non-empty line, or nothing at end of input.
    Result<std::optional<std::string>> next();

private:
    int fd_;
    std::size_t maxLine_;
    std::string buf_;
    std::size_t start_ = 0;  // first byte of the line being read
    std::size_t scan_ = 0;   // where the search for its end goes on
    bool eof_ = false;
};

// Writes bytes and a line feed to fd, all of it before returning (an agent
// is waiting for the line): "writing RPC response: %w". A reader that went
// away is an error (the process ignores SIGPIPE).
Status writeRPCResponse(int fd, std::string_view bytes);

// A member of an RPC record, read from its JSON text as written (the
// objectMemberTexts of a message): a string's text, a view into the
// message when it has no escapes (a workbook in base64 is not copied).
// isString is false for any other kind of value; null reads as "".
struct RPCText {
    std::string_view view;
    std::string owned;  // the decoded text when it had escapes
    bool isString = false;
    std::string_view text() const { return owned.empty() ? view : std::string_view(owned); }
};
RPCText rpcText(std::string_view literal);

// The normal close (status 1000, empty reason) when a connection is there.
void closeRPCConnection(RPCConnection& conn);

}  // namespace tolvo::cmd
