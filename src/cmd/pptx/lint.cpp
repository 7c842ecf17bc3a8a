/*
 * Registers and runs `pptx lint`. It turns the repeatable --slide values and the rule filters into
 * one query map. That map goes to runWorkbookOperation with a path-based call and a
 * file-and-revision call. outputPPTXLintResult then prints the reply and sets the exit status. The
 * help text joins an intro, the rule list built from kPPTXLintRules, and the examples.
 */
#include <memory>
#include <vector>

#include "cmd/pptx/pptx.h"
#include "cmd/common/lint.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {

namespace {

// Parsed flag values; slides is empty unless --slide or -p was given.
struct PPTXLintOptions {
    std::vector<long long> slides;
    RuleFilterFlags rules;
};

const char* const kPPTXLintLongIntro =
    "Run semantic presentation checks and report diagnostics by severity.\n"
    "\n"
    "Behavior:\n"
    "  - Checks the entire presentation by default.\n"
    "  - Use one or more --slide values to limit analysis.\n"
    "  - Returns exit code 2 when any Error or Warning is reported.\n"
    "  - Presentation rules use the P### namespace; the chart data-integrity rules\n"
    "    shared with xlsx lint keep their D### ids.\n"
    "\n";

// One table feeds both the rule list in the help and addRuleFilterFlags, so a rule added here
// appears in both.
constexpr LintRule kPPTXLintRules[] = {
    {"D100", "Error", "Chart series data reference fails to resolve"},
    {"D101", "Warning", "Chart displays cached data that is out of date with its embedded workbook"},
    {"D102", "Warning", "Chart series data references have mismatched lengths"},
    {"D103", "Warning", "Chart series renders no data points"},
    {"D104", "Warning", "Chart series data contains calculation errors"},
    {"D105", "Warning", "Chart value range contains non-numeric text"},
    {"D106", "Warning", "Chart data lies outside the explicit axis bounds"},
    {"D107", "Error", "Chart data contains non-positive values on a logarithmic axis"},
    {"D108", "Warning", "Pie or doughnut chart plots negative values as positive slices"},
    {"D109", "Warning", "Scatter or bubble chart has non-numeric X values"},
    {"D110", "Warning", "Chart has multiple series plotting the same values range"},
    {"D111", "Warning", "Chart title or axis title extends beyond the chart frame"},
    {"D112", "Warning", "Chart axis labels are cut off, dropped, or overlapping"},
    {"D113", "Warning", "Chart data labels overlap each other"},
    {"D114", "Warning", "Chart data labels are cut off, spill outside the chart frame, or are hidden"},
    {"D115", "Warning", "Chart legend entries do not fit and are dropped or cut off"},
    {"P001", "Warning", "One or more text lines are hidden behind opaque objects painted on top"},
    {"P002", "Warning", "All text in a shape is hidden behind opaque objects painted on top"},
};

const char* const kPPTXLintLongExamples =
    "Examples:\n"
    "  tolvo pptx lint deck.pptx\n"
    "  tolvo pptx lint deck.pptx -p 1 -p 3\n"
    "  tolvo pptx lint deck.pptx --skip-rule P001\n"
    "  tolvo pptx lint deck.pptx --only-rule P001 --only-rule D100";

// silenceUsage keeps a failure after parsing, such as a bad extension or a service error, from
// printing the usage text.
Status runPPTXLint(Context& ctx, cli::Command& c, const cli::Args& args, const PPTXLintOptions& opts) {
    c.silenceUsage = true;
    const std::string& path = args[0];
    TRY(checkPPTXExtension(path));
    TRY_ASSIGN(client::Client api, workbookClient(ctx));

    client::MultiParams params;
    // Each slide becomes one more "slide" value; -p 1 -p 3 gives slide=1 and slide=3. With none,
    // no slide key is sent, and the help says the whole deck is checked. Values are not
    // range-checked here.
    for (long long slide : opts.slides) params["slide"].push_back(std::to_string(slide));
    // The rule filters go into the same map, so both service calls below send the same query.
    addRuleQuery(params, opts.rules);

    TRY_ASSIGN(client::PptxLintResponse resp,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::kPresentation.lint(api, p, params); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::kPresentation.filesLint(api, fileID, revisionID, params);
                   }));
    // The exit status comes from outputPPTXLintResult: 2 when any Error or Warning is reported.
    return outputPPTXLintResult(resp, ctx.groupFlags.json, ctx.out());
}

}  // namespace

void addPPTXLintCommand(cli::Command& pptx, Context& ctx) {
    auto opts = std::make_shared<PPTXLintOptions>();
    auto c = std::make_unique<cli::Command>("lint <file.pptx>", "Run semantic presentation checks",
                                            std::string(kPPTXLintLongIntro) + availableRules(kPPTXLintRules) +
                                                kPPTXLintLongExamples);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kPresentationExtensions;
    // Each use of the repeatable flag appends to slides, in the order given.
    c->flags().intSliceVar(&opts->slides, "slide", "p", "1-based slide number to lint (repeatable)");
    addRuleFilterFlags(c->flags(), opts->rules, kPPTXLintRules);
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runPPTXLint(ctx, cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
