// Spreadsheet references: recognition, the id, and the check commands apply
// to a reference naming an existing spreadsheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/sheets.h"
#include "cmd/gsheets/args.h"
#include "config/build.h"

namespace tolvo {
namespace {

const std::string kWeb = std::string("https://") + build::kGoogleDocsHost + "/spreadsheets/d/";

TEST(SheetsRefTest, RecognitionAndID) {
    struct Case {
        std::string ref;
        bool recognised;
        std::string normalized;
        std::string id;
    };
    const std::vector<Case> cases = {
        {"gs://abc123", true, "gs://abc123", "abc123"},
        {"gs://new", true, "gs://new", "new"},
        {kWeb + "abc123/edit#gid=0", true, "gs://abc123", "abc123"},
        {kWeb + "abc123?usp=sharing", true, "gs://abc123", "abc123"},
        {kWeb + "abc123#gid=7", true, "gs://abc123", "abc123"},
        {"new", false, "new", "new"},
        {"abc123", false, "abc123", "abc123"},
        // gs:// alone is a reference with an empty id; nothing after the
        // prefix is ever cut.
        {"gs://", true, "gs://", ""},
        {"gs://a/b?c#d", true, "gs://a/b?c#d", "a/b?c#d"},
        // The prefix is case-sensitive.
        {"GS://x", false, "GS://x", "GS://x"},
        // The marker counts anywhere, whatever comes before it.
        {std::string("see ftp://") + build::kGoogleDocsHost + "/spreadsheets/d/xyz/edit", true, "gs://xyz", "xyz"},
        // Whichever of "/", "?" and "#" comes first ends the id.
        {kWeb + "abc?usp=x/y", true, "gs://abc", "abc"},
        {kWeb + "abc#g/h", true, "gs://abc", "abc"},
        {kWeb, true, "gs://", ""},
        {std::string("https://") + build::kGoogleDocsHost + "/document/d/abc/edit", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(client::IsGoogleSheetsURL(c.ref), c.recognised);
        const std::string normalized = c.normalized.empty() && !c.recognised ? c.ref : c.normalized;
        EXPECT_EQ(client::NormalizeGoogleSheetsURL(c.ref), normalized);
        EXPECT_EQ(client::ExtractSpreadsheetID(c.ref), c.id.empty() && !c.recognised ? c.ref : c.id);
    }
}

TEST(SheetsRefTest, ValidateSheetsRef) {
    const std::string newText =
        "\n'new' creates a sheet and is not valid here; provide an existing Google Sheets URL or gs://SPREADSHEET_ID";
    const std::string invalidText = "\nExpected a Google Sheets URL or gs://SPREADSHEET_ID";
    struct Case {
        std::string ref;
        std::string tail;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"gs://abc", ""},
        {kWeb + "abc/edit", ""},
        {"new", newText},
        {"gs://new", newText},
        {kWeb + "new/edit", newText},
        {"abc", invalidText},  // a bare id
        {"GS://abc", invalidText},
        {"gs://", invalidText},  // no id to ask about
        {kWeb, invalidText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto r = cmd::validateSheetsRef(c.ref);
        if (c.tail.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "invalid spreadsheet reference: " + c.ref + c.tail);
        }
    }
}

TEST(SheetsRefTest, OpenOrCreateArgumentsCheckTheReference) {
    struct Case {
        cli::Args args;
        bool create;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"gs://abc"}, false, ""},
        {{"abc"}, false, "invalid spreadsheet reference: abc\nExpected a Google Sheets URL or gs://SPREADSHEET_ID"},
        {{"gs://"}, false, "invalid spreadsheet reference: gs://\nExpected a Google Sheets URL or gs://SPREADSHEET_ID"},
        {{"new"}, false, ""},  // create mode, not a reference to check
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto r = cmd::validateSheetsOpenOrCreateArgs(c.args, c.create);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().text();
        else
            EXPECT_EQ(r ? "" : r.error().text(), c.error);
    }
}

}  // namespace
}  // namespace tolvo
