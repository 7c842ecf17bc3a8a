/*
 * Registers the `xlsx lint` leaf. Its long help is an intro, then the rule table, then examples.
 * Its flags are stored in a shared LintFlags. When run, it sends the chosen ranges and rule
 * filters to the workbook lint API and prints the result. addXlsxLintCommand wires the flags and
 * the run callback at setup time, and runLint reads those flags only when the command runs, after
 * parsing has filled them.
 */
#include <memory>

#include "client/workbook.h"
#include "cmd/xlsx/xlsx.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/lint.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {

namespace {

// Ends with a blank line because the rule listing from availableRules is appended directly after
// it.
const char* const kLintLongIntro =
    "Run semantic workbook checks and report diagnostics by severity.\n"
    "\n"
    "Behavior:\n"
    "  - Checks the entire workbook by default.\n"
    "  - Use one or more --range values to limit analysis.\n"
    "  - Returns exit code 2 when any Error or Warning is reported.\n"
    "  - Use --json for machine-readable results.\n"
    "\n";

// Each row is a rule code, its severity and a description. The same table goes to availableRules
// for the help text and to addLintFlags for the rule flags, so both draw on one list.
constexpr LintRule kXlsxLintRules[] = {
    {"D001", "Warning", "Double counting: same cells contribute multiple times due to overlapping ranges"},
    {"D002", "Warning", "MATCH/VLOOKUP/HLOOKUP/XLOOKUP with approximate match requires sorted lookup range"},
    {"D003", "Warning", "Empty cell references may be coerced to 0 or FALSE in numeric/boolean contexts"},
    {"D004", "Error", "Cell value is an Excel calculation error"},
    {"D005", "Warning", "Numeric aggregate functions ignore text and boolean values"},
    {"D006", "Warning", "Unintended scalar broadcast in elementwise operations"},
    {"D007", "Warning", "MATCH/VLOOKUP/HLOOKUP/XLOOKUP with duplicate keys in lookup array returns first match"},
    {"D008", "Error", "Mixed currencies in additive/aggregate contexts"},
    {"D009", "Warning", "Mixed percent and non-percent in addition/subtraction"},
    {"D023", "Warning", "Currency values mixed with non-currency semantic formats (percent/date/time/text)"},
    {"D030", "Warning", "Formula references a non-anchor cell in a merged range"},
    {"D032", "Warning", "Cell display text is clipped by column width or rendered as hashes"},
    {"D034", "Warning", "Cell display text is clipped by row height"},
    {"D041", "Warning", "Floating object overlaps visible cell content"},
    {"D042", "Warning", "Floating object overlaps another floating object"},
    {"D043", "Error", "Cell value violates its data validation rule"},
    {"D100", "Error", "Chart series data reference fails to resolve"},
    {"D101", "Warning", "Chart cached data differs from its source range values"},
    {"D102", "Warning", "Chart series data references have mismatched lengths"},
    {"D103", "Warning", "Chart series renders no data points"},
    {"D104", "Warning", "Chart series data contains calculation errors"},
    {"D105", "Warning", "Chart value range contains non-numeric text"},
    {"D106", "Warning", "Chart data lies outside the explicit axis bounds"},
    {"D107", "Error", "Chart data contains non-positive values on a logarithmic axis"},
    {"D108", "Warning", "Pie or doughnut chart plots negative values as positive slices"},
    {"D109", "Warning", "Scatter or bubble chart has non-numeric X values"},
    {"D110", "Warning", "Chart has multiple series plotting the same values range"},
};

// There is no trailing newline because this is the last piece of the concatenated long help.
const char* const kLintLongExamples =
    "Examples:\n"
    "  tolvo xlsx lint report.xlsx\n"
    "  tolvo xlsx lint report.xlsx -r \"Sheet1!A1:Z50\"\n"
    "  tolvo xlsx lint report.xlsx --skip-rule D001\n"
    "  tolvo xlsx lint report.xlsx --only-rule D001 --only-rule D030";

// Fixes the file extension, gets a workbook client, builds the query parameters and runs the lint
// through runWorkbookOperation. Any step that fails returns its error at once.
Status runLint(Context& ctx, cli::Command& c, const cli::Args& args, const LintFlags& opts) {
    c.silenceUsage = true;
    TRY_ASSIGN(std::string path, fixExcelExtension(args[0], ctx.err()));
    TRY_ASSIGN(client::Client api, workbookClient(ctx));

    client::MultiParams params;
    // The range key is left out when no --range was given, which the help text describes as
    // checking the whole workbook.
    if (!opts.ranges.empty()) params["range"] = opts.ranges;
    addRuleQuery(params, opts.rules);

    // Both request lambdas capture api and params by reference, so they are valid only while
    // runLint is running.
    TRY_ASSIGN(client::LintResponse resp,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::kWorkbook.lint(api, p, params); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::kWorkbook.filesLint(api, fileID, revisionID, params);
                   }));
    // The --json switch is read from the group flags, as in `tolvo xlsx --json lint`.
    return outputLintResult(resp, ctx.groupFlags.json, ctx.out());
}

}  // namespace

void addXlsxLintCommand(cli::Command& xlsx, Context& ctx) {
    // Shared so that the run callback keeps the flag storage alive after this function returns;
    // addLintFlags binds the flags into it.
    auto opts = std::make_shared<LintFlags>();
    auto c = std::make_unique<cli::Command>("lint <file>", "Run semantic workbook checks",
                                            std::string(kLintLongIntro) + availableRules(kXlsxLintRules) + kLintLongExamples);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kWorkbookExtensions;
    addLintFlags(c->flags(), *opts, kXlsxLintRules);
    // ctx is captured by reference, so it must outlive the command tree.
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runLint(ctx, cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
