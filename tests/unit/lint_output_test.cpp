// The human and JSON reports of lint and recalculation: exact texts and the
// exit status each one ends in.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/common/lint.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {
namespace {

using client::CalcResponse;
using client::CalcTouchedCell;
using client::CellError;
using client::LintDiagnostic;
using client::LintResponse;

// 0 for success, the ExitError code, or -1 for any other error.
int statusOf(const Status& s) {
    // ADD_FAILURE marks the test failed but lets it run on, and -1 matches no expected status, so
    // the case fails its comparison too.
    if (s) return 0;
    if (auto* x = s.error().as<ExitError>()) return x->code;
    ADD_FAILURE() << "unexpected error: " << s.error().text();
    return -1;
}

LintDiagnostic diag(std::string severity, std::string rule, std::optional<std::string> location, std::string message) {
    // LintDiagnostic takes the message before the location, so the arguments are reordered here,
    // and the last member is left default.
    return LintDiagnostic{std::move(severity), std::move(rule), std::move(message), std::move(location), {}};
}

// The total is given separately and may differ from the list's size; the report prints it as
// given.
LintResponse lint(std::vector<LintDiagnostic> ds, std::int64_t total) { return LintResponse{std::move(ds), total}; }

TEST(LintOutput, HumanReports) {
    struct Case {
        const char* name;
        LintResponse resp;
        std::string want;
        int status;
    };
    // Groups print in the order Error, Warning, Info, and a group is headed "Name (count):" with a
    // blank line after it. In each row the rule is padded to six columns and the location to
    // twenty, each followed by one space; longer values get just that one space, and widths count
    // code points. Severity matches only the exact words "Error" and "Warning"; everything else is
    // Info. Rows sort by location as bytes, with a missing location first. The status is 2 when
    // any Error or Warning exists, otherwise 0, and "issue" and "error" are singular at 1.
    const Case cases[] = {
        {"single error: the four-line report",
         lint({diag("Error", "D004", "Sheet1!B2", "Cell value is an Excel calculation error")}, 1),
         "Error (1):\n"
         "  D004   Sheet1!B2            Cell value is an Excel calculation error\n"
         "\n"
         "1 issue (1 error, 0 warnings, 0 info)\n",
         2},
        {"clean workbook", lint({}, 0), "0 issues (0 errors, 0 warnings, 0 info)\n", 0},
        {"diagnostics null", LintResponse{std::nullopt, 0}, "0 issues (0 errors, 0 warnings, 0 info)\n", 0},
        {"anything but Error and Warning is Info and never a finding",
         lint({diag("error", "D004", "S!A1", "lower case"), diag("Info", "I001", std::nullopt, "a sheet"),
               diag("", "X1", "S!A2", "no severity"), diag("WARNING", "D001", "S!A0", "upper case")},
              4),
         "Info (4):\n"
         "  I001                        a sheet\n"
         "  D001   S!A0                 upper case\n"
         "  D004   S!A1                 lower case\n"
         "  X1     S!A2                 no severity\n"
         "\n"
         "4 issues (0 errors, 0 warnings, 4 info)\n",
         0},
        {"groups in order, each sorted by location as bytes; total is the service's",
         lint({diag("Warning", "D003", "Sheet1!A2", "w2"), diag("Info", "I001", "Sheet1!A1", "i"),
               diag("Error", "D008", "Sheet1!A2", "e2"), diag("Warning", "D001", "Sheet1!A10", "w10"),
               diag("Error", "D004", std::nullopt, "e-none")},
              9),
         "Error (2):\n"
         "  D004                        e-none\n"
         "  D008   Sheet1!A2            e2\n"
         "\n"
         "Warning (2):\n"
         "  D001   Sheet1!A10           w10\n"
         "  D003   Sheet1!A2            w2\n"
         "\n"
         "Info (1):\n"
         "  I001   Sheet1!A1            i\n"
         "\n"
         "9 issues (2 errors, 2 warnings, 1 info)\n",
         2},
        {"long values are written whole; widths count code points",
         lint({diag("Warning", "LONGRULE1", "'Quarterly Summary'!AA100:AB200", "pushed"),
               diag("Warning", "D1", "Blätter!Ä1", "umlauts")},
              1),
         "Warning (2):\n"
         "  LONGRULE1 'Quarterly Summary'!AA100:AB200 pushed\n"
         "  D1     Blätter!Ä1           umlauts\n"
         "\n"
         "1 issue (0 errors, 2 warnings, 0 info)\n",
         2},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // false selects the human report.
        int status = statusOf(outputLintResult(c.resp, false, out));
        EXPECT_EQ(out.str(), c.want) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(LintOutput, JSONPrintsTheRecordAndKeepsTheStatus) {
    std::ostringstream out;
    LintResponse resp = lint({diag("Warning", "D001", "S!A1", "a < b")}, 1);
    // JSON mode keeps the same exit rule: one Warning gives 2. Members print in the order
    // severity, ruleId, message, location, with HTML characters escaped.
    EXPECT_EQ(statusOf(outputLintResult(resp, true, out)), 2);
    EXPECT_EQ(out.str(),
              "{\n"
              "  \"diagnostics\": [\n"
              "    {\n"
              "      \"severity\": \"Warning\",\n"
              "      \"ruleId\": \"D001\",\n"
              "      \"message\": \"a \\u003c b\",\n"
              "      \"location\": \"S!A1\"\n"
              "    }\n"
              "  ],\n"
              "  \"total\": 1\n"
              "}\n");

    std::ostringstream clean;
    // A report with only Info findings still exits 0 in JSON.
    EXPECT_EQ(statusOf(outputLintResult(lint({diag("Info", "I001", std::nullopt, "i")}, 1), true, clean)), 0);
}

TEST(LintOutput, EmptyGroupPrintsNothing) {
    std::ostringstream out;
    // A group with no diagnostics prints not even its header.
    printDiagnosticGroup("Error", {}, out);
    EXPECT_EQ(out.str(), "");
}

// A workbook with two formula cells sorted badly as numbers (A10, A2), a
// constant, an error on A2 with a detail, and an error outside the touched
// cells.
CalcResponse calcSample() {
    CalcResponse r;
    r.touched = json::KeyedRecords<CalcTouchedCell>{
        {"Sheet1!A10", {"42", "=SUM(B1:B9)"}},
        {"Sheet1!A2", {"#DIV/0!", "=1/0"}},
        {"Sheet1!B1", {"7", std::nullopt}},
    };
    r.changed = {"Sheet1!A2", "Sheet1!A10"};
    r.errors = std::vector<CellError>{
        {"Sheet1!A2", "#DIV/0!", "=1/0", "division by zero"},
        {"Sheet1!Z9", "#REF!", std::nullopt, std::nullopt},
    };
    // The workbook payload, which the JSON output must leave out.
    r.file = "UEsDBA==";
    r.revisionID = "rev_9";
    return r;
}

// Two formula cells and no errors; errors is an empty list rather than absent, which the "all
// null" case contrasts with.
CalcResponse calcClean(std::vector<std::string> changed) {
    CalcResponse r;
    r.touched = json::KeyedRecords<CalcTouchedCell>{{"S!A1", {"1", "=1"}}, {"S!A2", {"2", "=2"}}};
    r.changed = std::move(changed);
    r.errors = std::vector<CellError>{};
    return r;
}

TEST(CalcOutput, HumanReports) {
    struct Case {
        const char* name;
        CalcResponse resp;
        // As the cases use them, the three flags select JSON, show-touched and verify, in that
        // order.
        CalcOutputOptions opts;
        std::string want;
        int status;
    };
    // Show-touched lists every touched cell sorted by address as text (A10 before A2), with the
    // address padded to twenty and the formula to thirty, each followed by one space. An erroring
    // cell shows its code, plus "← detail" when it has one. Without show-touched, only errors are
    // listed, in the service's order, and no summary line follows them. The summary puts changed
    // before errors with show-touched and after errors without it, and drops the error count when
    // errors are null. With verify, the changed cells are listed sorted, or "(none)" when there
    // are none. Status is 2 for any error, or for any change under verify.
    const Case cases[] = {
        {"show-touched: text order, the error's code and detail in place of the value",
         calcSample(),
         {false, true, false},
         "Sheet1!A10           =SUM(B1:B9)                    42\n"
         "Sheet1!A2            =1/0                           #DIV/0! \u2190 division by zero\n"
         "Sheet1!B1                                           7\n"
         "\n"
         "3 cells recalculated, 2 changed, 2 errors\n",
         2},
        {"errors only, in the service's order",
         calcSample(),
         {false, false, false},
         "2 errors:\n"
         "  Sheet1!A2            =1/0  #DIV/0! \u2190 division by zero\n"
         "  Sheet1!Z9              #REF!\n",
         2},
        {"no errors", calcClean({"S!A2"}), {false, false, false}, "2 cells recalculated, 0 errors, 1 changed\n", 0},
        {"verify: changed values are findings, listed as text",
         calcClean({"S!A2", "S!A10"}),
         {false, false, true},
         "2 cells recalculated, 0 errors, 2 changed\n"
         "\n"
         "Changed (2):\n"
         "  S!A10\n"
         "  S!A2\n",
         2},
        {"verify with nothing changed",
         calcClean({}),
         {false, false, true},
         "2 cells recalculated, 0 errors, 0 changed\n"
         "\n"
         "Changed (0):\n"
         "  (none)\n",
         0},
        {"verify after show-touched, one error",
         [] {
             // One error on a cell that is not in changed, so the status comes from the error
             // alone.
             CalcResponse r = calcClean({});
             r.errors->push_back({"S!A2", "#N/A", "=2", std::nullopt});
             return r;
         }(),
         {false, true, true},
         "S!A1                 =1                             1\n"
         "S!A2                 =2                             #N/A\n"
         "\n"
         "2 cells recalculated, 0 changed, 1 error\n"
         "\n"
         "Changed (0):\n"
         "  (none)\n",
         2},
        {"nothing touched, all null", CalcResponse{}, {false, true, false}, "\n0 cells recalculated, 0 changed\n", 0},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The status comes from the same call that writes the report.
        int status = statusOf(outputCalcResult(c.resp, c.opts, out));
        EXPECT_EQ(out.str(), c.want) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(CalcOutput, JSONNeverShowsTheWorkbook) {
    std::ostringstream out;
    // The JSON omits the file payload but keeps the revision under "revision_id"; the errors alone
    // make the status 2.
    EXPECT_EQ(statusOf(outputCalcResult(calcSample(), {true, false, false}, out)), 2);
    std::string s = out.str();
    EXPECT_EQ(s.find("\"file\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"revision_id\": \"rev_9\""), std::string::npos) << s;

    std::ostringstream verify;
    // Under verify, one changed cell makes the JSON status 2, while the same response without
    // verify exits 0.
    EXPECT_EQ(statusOf(outputCalcResult(calcClean({"S!A1"}), {true, false, true}, verify)), 2);
    std::ostringstream plain;
    EXPECT_EQ(statusOf(outputCalcResult(calcClean({"S!A1"}), {true, false, false}, plain)), 0);
}

}  // namespace
}  // namespace tolvo::cmd
