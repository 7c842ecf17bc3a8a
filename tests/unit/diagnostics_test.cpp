// What diagnostics show: URLs in the request trace, TOLVO_DEBUG values,
// durations, the progress line, and manual pages fed text roff would
// otherwise take as requests or escapes.
#include <gtest/gtest.h>

#include "platform/cli/cli.h"
#include "platform/progress.h"
#include "platform/redact.h"
#include "platform/trace.h"

using namespace tolvo;

TEST(RedactURL, CredentialsInURLs) {
    redact::addSecret("path-secret-4242");
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.x/v0/orgs/org_1/files/f/read?revisionId=rev_1&pages=1-5",
         "https://api.x/v0/orgs/org_1/files/f/read?revisionId=rev_1&pages=1-5"},
        {"https://user:pw@host:8443/x?y=1", "https://[redacted]@host:8443/x?y=1"},
        {"http://h/p?a=1&access_token=abc&API-Key=k&key=z&sig=s&code=c&session_id=q&range=A1",
         "http://h/p?a=1&access_token=[redacted]&API-Key=[redacted]&key=[redacted]&sig=[redacted]&code=[redacted]"
         "&session_id=[redacted]&range=A1"},
        {"https://h/cb?state=s#id_token=abc&x=1", "https://h/cb?state=s#id_token=[redacted]&x=1"},
        {"wss://h/v0/xlsx/ws?token=t;protocol=rpc", "wss://h/v0/xlsx/ws?token=[redacted];protocol=rpc"},
        {"http://h/files/path-secret-4242/content", "http://h/files/[redacted]/content"},
        {"http://h/p?token", "http://h/p?token"},
        {"http://h/a@b/c", "http://h/a@b/c"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redact::url(in), want) << in;
}

TEST(Trace, DebugValuesAndDurations) {
    const std::pair<const char*, bool> values[] = {
        {"api", true}, {"http,api", true}, {"api verbose", true}, {",api,", true},
        {"", false},   {"API", false},     {"apis", false},       {"http", false},
    };
    for (const auto& [v, want] : values) EXPECT_EQ(trace::wantsAPI(v), want) << v;
    using namespace std::chrono;
    EXPECT_EQ(trace::duration(microseconds(850)), "850us");
    EXPECT_EQ(trace::duration(milliseconds(12)), "12ms");
    EXPECT_EQ(trace::duration(milliseconds(1500)), "1500ms");
    EXPECT_EQ(trace::duration(seconds(2)), "2s");
    EXPECT_EQ(trace::duration(milliseconds(12345)), "12.3s");
}

TEST(Progress, Line) {
    const double mib = 1 << 20;
    EXPECT_EQ(progress::line(true, 12 << 20, 25 << 20, 5.1 * mib), "Uploading 12.0 MiB of 25.0 MiB (48%), 5.1 MiB/s");
    EXPECT_EQ(progress::line(false, 5 << 20, 0, -1), "Downloading 5.0 MiB");
    EXPECT_EQ(progress::line(false, 7 << 20, 6 << 20, 900 * 1024.0), "Downloading 7.0 MiB of 6.0 MiB (100%), 900 KiB/s");
}

TEST(ManualPage, TextRoffWouldMisreadIsEscaped) {
    cli::Command root("tool", "A tool");
    auto leaf = std::make_unique<cli::Command>("do <file>", "Do it \u2713",
                                               "First line.\n.hidden request\n'quoted\nback\\slash -x ~^`\n\n"
                                               "  indented \"kept\"\n\tafter a tab");
    std::string out;
    leaf->flags().stringVar(&out, "out", "o", "a.png", "Output path\nof the image");
    leaf->run = [](cli::Command&, const cli::Args&) -> Status { return {}; };
    cli::Command& c = root.add(std::move(leaf));
    const std::string page = cli::manualPage(c, {.source = "tool 1.0", .manual = "Tool Manual"});
    EXPECT_EQ(cli::manualPageName(c), "tool-do.1");
    for (const char* want : {
             ".TH \"TOOL\\-DO\" 1 \"\" \"tool 1.0\" \"Tool Manual\"\n",
             ".SH NAME\ntool\\-do \\- Do it \\[u2713]\n",
             ".SH SYNOPSIS\n\\fBtool do\\fR <file> [flags]\n",
             "\nFirst line.\n\\&.hidden request\n\\(aqquoted\nback\\eslash \\-x \\(ti\\(ha\\(ga\n",
             ".nf\n  indented \"kept\"\n        after a tab\n.fi\n",
             ".TP\n\\fB\\-o\\fR, \\fB\\-\\-out\\fR \\fIstring\\fR\nOutput path of the image (default \"a.png\")\n",
             ".SH \"SEE ALSO\"\n\\fBtool\\fR(1)\n",
         })
        EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
}

TEST(ManualPage, FilesSection) {
    cli::Command root("tool", "A tool");
    EXPECT_EQ(cli::manualPage(root, {}).find(".SH FILES"), std::string::npos);
    const std::string page = cli::manualPage(
        root, {.files = {{"$TMPDIR/tool-*", "0600", "Temporary files."}, {"~/.tool/a.json", "0644", "State."}}});
    EXPECT_NE(page.find(".SH FILES\n.TP\n\\fB$TMPDIR/tool\\-*\\fR\nTemporary files. Mode 0600.\n"
                        ".TP\n\\fB\\(ti/.tool/a.json\\fR\nState. Mode 0644.\n"),
              std::string::npos)
        << page;
}
