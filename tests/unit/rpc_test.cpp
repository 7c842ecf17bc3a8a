/*
 * Tests the RPC command's input reader, the text shown when an RPC session is refused at startup,
 * and the builders of xlsx RPC WebSocket addresses. readLines feeds a string through a pipe from
 * its own writer thread into cmd::RPCLineReader, then collects the lines until end of input or the
 * first error, which it records as a final "error: " entry. The other tests are tables of inputs
 * with the exact text expected back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/xlsx_ws.h"
#include "cmd/common/rpc.h"
#include "platform/redact.h"
#include "support.h"

namespace tolvo {
namespace {

// Every line the reader hands out for input, then its end or its error.
std::vector<std::string> readLines(std::string_view input, std::size_t maxLine = 16) {
    // A pipe, as standard input usually is, fed by a writer of its own so
    // that input larger than the pipe's buffer goes through too.
    test::Pipe p;
    // The writer runs alongside the reader so that put cannot stall on a full pipe buffer while
    // nobody drains it, as the 200 KiB lines below would otherwise do.
    std::thread writer([&] {
        p.put(input);
        p.closeWriter();
    });
    cmd::RPCLineReader reader(p.in.get(), maxLine);
    // Joins the writer on every way out of the loop, including the early error return, because
    // destroying a still-joinable std::thread calls std::terminate.
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{writer};
    std::vector<std::string> out;
    for (;;) {
        // next() has three outcomes: a failed result carries an error, an empty optional marks end
        // of input, and otherwise it holds one trimmed, non-blank line.
        auto line = reader.next();
        if (!line) {
            out.push_back("error: " + line.error().text());
            return out;
        }
        if (!*line) return out;
        out.push_back(**line);
    }
}

TEST(RPCLineReader, Lines) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {"plain", "a\nb\n", {"a", "b"}},
        {"last line without a line feed", "a\nb", {"a", "b"}},
        {"carriage returns and padding", "  a \r\n\tb\r\n", {"a", "b"}},
        {"blank lines skipped", "\n \n\r\n\t\na\n\n", {"a"}},
        {"nothing", "", {}},
        {"only white space, no line feed", "   ", {}},
        {"a line at the limit", std::string(16, 'x') + "\r\n", {std::string(16, 'x')}},
        {"limit counts before trimming", "  " + std::string(15, 'x') + "\n", {"error: line longer than 16 bytes"}},
        {"one past the limit", std::string(17, 'x') + "\n", {"error: line longer than 16 bytes"}},
        {"past the limit without a line feed", "ok\n" + std::string(40, 'x'), {"ok", "error: line longer than 16 bytes"}},
    };
    // Every case uses the default limit of 16 bytes. In "limit counts before trimming", two spaces
    // plus 15 x's make 17 raw bytes, so the line fails even though it would trim to 15.
    for (const auto& c : cases) EXPECT_EQ(readLines(c.input), c.want) << c.name;
}

TEST(RPCLineReader, LongLinesAcrossReads) {
    // Lines longer than the first buffer, split over many reads.
    std::string big(200 * 1024, 'y');
    // A 1 MiB limit admits both 200 KiB lines; the second has no line feed and still comes back
    // whole.
    EXPECT_EQ(readLines(big + "\n" + big, 1 << 20), (std::vector<std::string>{big, big}));
    EXPECT_EQ(cmd::kMaxRPCLineBytes, std::size_t(64) << 20);
}

TEST(RPCInit, RefusalTextsAreCutAndHideCredentials) {
    const std::string key = "rpc-init-test-credential";
    // Registering the key makes error texts show "[redacted]" in its place, including in the
    // code-less form.
    redact::addSecret(key);
    const std::string huge = std::string(2 << 20, 'x') + key;
    struct Case {
        std::string code, message, want;
    };
    const Case cases[] = {
        {"INVALID_INIT", "bad file", "INVALID_INIT: bad file"},
        {"", "no room", "initializing RPC session: no room"},
        {"", "", "initializing RPC session failed"},
        {"bad", "key " + key, "bad: key [redacted]"},
        {"", "key " + key, "initializing RPC session: key [redacted]"},
        {"bad", huge, "bad: " + std::string(4091, 'x') + " [... cut, " + std::to_string(huge.size() + 5) + " bytes in all]"},
    };
    // Only the first 40 characters are used as the failure label, because the huge case would
    // flood the output.
    for (const auto& c : cases) EXPECT_EQ(cmd::rpcInitRefused(c.code, c.message).text(), c.want) << c.want.substr(0, 40);
}

TEST(RPCWebSocketURL, Builders) {
    struct Case {
        std::string base;
        std::string org;
        std::string hint, locale;
        std::string wantStateless, wantFiles;
    };
    // The expected forms show that http becomes ws and https in any letter case becomes wss, a
    // trailing slash on the base path is dropped, and an org adds /v0/orgs/<org>. Query parameters
    // come sorted by name, empty hint and locale are left out, and spaces escape as '+'.
    std::vector<Case> cases = {
        {"http://api.test", "", "", "", "ws://api.test/v0/xlsx/ws",
         "ws://api.test/v0/files/file_1/xlsx/ws?protocol=rpc&revision=rev_1"},
        {"HTTPS://api.test:8443/base/", "org_1", "Sales!A1:B2", "de-DE",
         "wss://api.test:8443/base/v0/orgs/org_1/xlsx/ws",
         "wss://api.test:8443/base/v0/orgs/org_1/files/file_1/xlsx/ws"
         "?hint=Sales%21A1%3AB2&locale=de-DE&protocol=rpc&revision=rev_1"},
        {"https://api.test", "", "a b&c=d", "", "wss://api.test/v0/xlsx/ws",
         "wss://api.test/v0/files/file_1/xlsx/ws?hint=a+b%26c%3Dd&protocol=rpc&revision=rev_1"},
        // Another scheme is left as it is.
        {"ftp://api.test", "", "", "", "ftp://api.test/v0/xlsx/ws",
         "ftp://api.test/v0/files/file_1/xlsx/ws?protocol=rpc&revision=rev_1"},
    };
    for (const auto& c : cases) {
        client::Client api = client::newClient({.baseURL = c.base, .orgID = c.org, .stateless = true});
        auto s = client::StatelessXlsxRPCWebSocketURL(api);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(*s, c.wantStateless);
        auto f = client::FilesXlsxRPCWebSocketURL(api, "file_1", "rev_1", c.hint, c.locale);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ(*f, c.wantFiles);
    }
    // A space in the host makes building fail with a "building URL: " prefix, so no address comes
    // back.
    client::Client bad = client::newClient({.baseURL = "http://exa mple.test", .stateless = true});
    auto s = client::StatelessXlsxRPCWebSocketURL(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("building URL: ")) << s.error().text();
}

}  // namespace
}  // namespace tolvo
