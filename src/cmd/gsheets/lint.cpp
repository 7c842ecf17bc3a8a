/*
 * Registers the `gsheets lint` leaf and runs it. The help text is built from an intro, the rule
 * table and the examples. The shared lint flags are bound to a LintFlags object that the run
 * lambda also holds. At run time the reference is validated and authorization obtained; the ranges
 * and rule filters then become query parameters, and the service's lint result is printed.
 * Authorization failures go through handleSheetsOpError, so they end with exit status 3 instead of
 * an ordinary error.
 */
#include <memory>

#include "cmd/gsheets/gsheets.h"
#include "cmd/common/lint.h"
#include "client/sheets.h"
#include "client/sheets_ops.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/ops.h"

namespace tolvo::cmd {

namespace {

// The "{docs}" placeholders are filled by withDocsHost when the command is built, and the rule
// list is inserted between this text and the examples.
const char* const kSheetsLintLongIntro =
    "Run semantic formula checks on a Google Sheets spreadsheet and report diagnostics.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  You can reference spreadsheets using either format:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "\n"
    "Behavior:\n"
    "  - Checks the entire spreadsheet by default.\n"
    "  - Use one or more --range values to limit which cells are analyzed.\n"
    "  - Range scopes analysis, not fetching; the API still loads all projection sheets.\n"
    "  - Runs against the live sheet (no revision parameter).\n"
    "  - Returns exit code 2 when any Error or Warning is reported.\n"
    "  - Use --json for machine-readable results.\n"
    "\n";

// Each entry gives a rule ID, its severity and a one-line description. The same table feeds the
// help text through availableRules and the rule flags through addLintFlags.
constexpr LintRule kSheetsLintRules[] = {
    {"D001", "Warning", "Double counting: same cells contribute multiple times due to overlapping ranges"},
    {"D002", "Warning", "MATCH/VLOOKUP/HLOOKUP/XLOOKUP with approximate match requires sorted lookup range"},
    {"D003", "Warning", "Empty cell references may be coerced to 0 or FALSE in numeric/boolean contexts"},
    {"D005", "Warning", "Numeric aggregate functions ignore text and boolean values"},
    {"D006", "Warning", "Unintended scalar broadcast in elementwise operations"},
    {"D007", "Warning", "MATCH/VLOOKUP/HLOOKUP/XLOOKUP with duplicate keys in lookup array returns first match"},
    {"D008", "Error", "Mixed currencies in additive/aggregate contexts"},
    {"D009", "Warning", "Mixed percent and non-percent in addition/subtraction"},
    {"D023", "Warning", "Currency values mixed with non-currency semantic formats (percent/date/time/text)"},
    {"D030", "Warning", "Formula references a non-anchor cell in a merged range"},
};

const char* const kSheetsLintLongExamples =
    "Examples:\n"
    "  tolvo gsheets lint gs://SPREADSHEET_ID\n"
    "  tolvo gsheets lint gs://ID -r \"Sheet1!A1:Z50\"\n"
    "  tolvo gsheets lint gs://ID --skip-rule D003\n"
    "  tolvo gsheets lint gs://ID --only-rule D004 --json";

// Validation and authorization come before the request, so a malformed reference fails without any
// network call. The range parameter is set only when at least one --range was given; with none,
// the query carries no range and the whole spreadsheet is checked.
Status runSheetsLint(Context& ctx, cli::Command& /*c*/, const cli::Args& args, const LintFlags& opts) {
    TRY(validateSheetsRef(args[0]));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    const bool json = ctx.groupFlags.json;
    client::MultiParams query;
    if (!opts.ranges.empty()) query["range"] = opts.ranges;
    addRuleQuery(query, opts.rules);
    const std::string id = client::ExtractSpreadsheetID(args[0]);
    auto resp = client::GSheetsLint(auth.client, id, query);
    if (!resp) return handleSheetsOpError(resp.error(), id, json, ctx.out(), ctx.err());
    return outputLintResult(*resp, json, ctx.out());
}

}  // namespace

void addGsheetsLintCommand(cli::Command& gsheets, Context& ctx) {
    // Shared pointer: the flag set writes into this object when flags are parsed, and the run
    // lambda reads it later. The lambda's copy keeps it alive as long as the command exists.
    auto opts = std::make_shared<LintFlags>();
    auto c = std::make_unique<cli::Command>("lint <spreadsheet>", "Run semantic formula checks on a Google Sheet",
                                            withDocsHost(std::string(kSheetsLintLongIntro) + availableRules(kSheetsLintRules) +
                                                         kSheetsLintLongExamples));
    c->args = cli::exactArgs(1);
    c->silenceUsage = true;
    addLintFlags(c->flags(), *opts, kSheetsLintRules);
    // ctx is captured by reference, so the Context must outlive the command tree.
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsLint(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
