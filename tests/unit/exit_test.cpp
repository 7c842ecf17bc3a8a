// The codes programs read from a failure under --json: one per kind of
// cause, through any number of context phrases.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "client/api_error.h"
#include "client/sheets_management.h"
#include "cmd/common/exit.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json/writer.h"
#include "platform/library.h"
#include "platform/websocket.h"

namespace tolvo::cmd {
namespace {

// Each case pairs an error built by Error::of with the code errorCode must report. Several causes
// share a code: a cancelled transport and an interruption both give "interrupted", and a missing
// file and a 404 both give "not_found".
TEST(ExitTest, CodesByCause) {
    using Kind = TransportError::Kind;
    const std::pair<Error, const char*> cases[] = {
        {Error::of<CodedError>("usage", "unknown flag: --x"), "usage"},
        {Error::of<InterruptedError>(), "interrupted"},
        {Error::of<TransportError>(Kind::Cancelled, ""), "interrupted"},
        {Error::of<TransportError>(Kind::Timeout, "h:1", false, std::chrono::seconds(60)), "timeout"},
        {Error::of<TransportError>(Kind::Refused, "h:1"), "network_error"},
        {Error::of<TransportError>(Kind::Resolve, "h"), "network_error"},
        {Error::of<TransportError>(Kind::Tls, "h:1"), "network_error"},
        {Error::of<TransportError>(Kind::TooLarge, "h:1"), "response_too_large"},
        {Error::of<client::APIError>(400, "INVALID_ARG", "bad", ""), "invalid_request"},
        {Error::of<client::APIError>(401, "unauthorized", "no", ""), "unauthenticated"},
        {Error::of<client::APIError>(403, "forbidden", "no", ""), "forbidden"},
        {Error::of<client::APIError>(404, "NOT_FOUND", "gone", ""), "not_found"},
        {Error::of<client::APIError>(429, "", "", "5"), "rate_limited"},
        {Error::of<client::APIError>(500, "", "boom", ""), "service_error"},
        {Error::of<client::ManagementAPIError>(401, "unauthorized", "no"), "unauthenticated"},
        {Error::of<client::ManagementAPIError>(502, "", "bad gateway"), "service_error"},
        {Error::of<client::SheetStatusUnknown>(), "service_error"},
        {Error::of<websocket::CloseReceived>(4404, "gone"), "connection_closed"},
        {Error::of<fs::OSError>("open", "a.xlsx", ENOENT), "not_found"},
        {Error::of<fs::OSError>("open", "a.xlsx", EACCES), "permission_denied"},
        {Error::of<fs::OSError>("write", "a.xlsx", ENOSPC), "io_error"},
        {Error::of<fs::DocumentChanged>("a.xlsx"), "file_changed"},
        {Error::of<library::LibraryError>("libspng", "0.7.0", "not found"), "library_missing"},
        {Error("--dpr must be 1-3, got 9"), "error"},
    };
    // Every case is checked bare and then under two wraps, the outer one without %w, so the code
    // must come from the innermost cause through any chain of context phrases.
    for (const auto& [e, code] : cases) {
        // Labels any failure with the error's text, so a mismatch names its case.
        SCOPED_TRACE(e.text());
        EXPECT_EQ(errorCode(e), code);
        EXPECT_EQ(errorCode(e.wrap("linting: %w").wrap("outer")), code);
    }
}

// The message is the line a person reads (control characters shown, a
// rate limit without its phrases); the hint appears only when there is one.
TEST(ExitTest, ErrorObject) {
    // Renders errorObject as compact JSON; value() assumes rendering succeeds.
    auto text = [](const Error& e) { return json::jsonCompactString(errorObject(e)).value(); };
    // The escape character becomes the four visible characters \x1b in the message, and JSON then
    // doubles its backslash; the wrap's phrase comes first, joined by a colon and a space.
    EXPECT_EQ(text(Error("bad \x1b[31m name").wrap("reading")),
              R"({"code":"error","message":"reading: bad \\x1b[31m name"})");
    // A 429 message is rebuilt from its retry value alone, so the "linting: " phrase is dropped
    // and the 7 appears as "retry after 7".
    EXPECT_EQ(text(Error::of<client::APIError>(429, "", "", "7").wrap("linting: %w")),
              R"({"code":"rate_limited","message":"rate limited by API; retry after 7"})");
    // The third CodedError argument becomes the hint member, placed after message; the other two
    // errors have no hint and print no hint key.
    EXPECT_EQ(text(Error::of<CodedError>("usage", "accepts 1 arg(s), received 2", "see 'tolvo read --help'")),
              R"({"code":"usage","message":"accepts 1 arg(s), received 2","hint":"see 'tolvo read --help'"})");
}

}  // namespace
}  // namespace tolvo::cmd
