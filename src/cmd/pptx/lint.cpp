#include <memory>
#include <vector>

#include "cmd/pptx/pptx.h"
#include "cmd/common/lint.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {

namespace {

struct PPTXLintOptions {
    std::vector<long long> slides;
    RuleFilterFlags rules;
};

const char* const kPPTXLintLong =
    "Run semantic presentation checks and report diagnostics by severity.\n"
    "\n"
    "Behavior:\n"
    "  - Checks the entire presentation by default.\n"
    "  - Use one or more --slide values to limit analysis.\n"
    "  - Returns exit code 2 when any Error or Warning is reported.\n"
    "  - Presentation rules use the P### namespace; the chart data-integrity rules\n"
    "    shared with xlsx lint keep their D### ids.\n"
    "\n"
    "Available rules:\n"
    "  D100 (Error): Chart series data reference fails to resolve\n"
    "  D101 (Warning): Chart displays cached data that is out of date with its embedded workbook\n"
    "  D102 (Warning): Chart series data references have mismatched lengths\n"
    "  D103 (Warning): Chart series renders no data points\n"
    "  D104 (Warning): Chart series data contains calculation errors\n"
    "  D105 (Warning): Chart value range contains non-numeric text\n"
    "  D106 (Warning): Chart data lies outside the explicit axis bounds\n"
    "  D107 (Error): Chart data contains non-positive values on a logarithmic axis\n"
    "  D108 (Warning): Pie or doughnut chart plots negative values as positive slices\n"
    "  D109 (Warning): Scatter or bubble chart has non-numeric X values\n"
    "  D110 (Warning): Chart has multiple series plotting the same values range\n"
    "  D111 (Warning): Chart title or axis title extends beyond the chart frame\n"
    "  D112 (Warning): Chart axis labels are cut off, dropped, or overlapping\n"
    "  D113 (Warning): Chart data labels overlap each other\n"
    "  D114 (Warning): Chart data labels are cut off, spill outside the chart frame, or are hidden\n"
    "  D115 (Warning): Chart legend entries do not fit and are dropped or cut off\n"
    "  P001 (Warning): One or more text lines are hidden behind opaque objects painted on top\n"
    "  P002 (Warning): All text in a shape is hidden behind opaque objects painted on top\n"
    "\n"
    "Examples:\n"
    "  tolvo pptx lint deck.pptx\n"
    "  tolvo pptx lint deck.pptx -p 1 -p 3\n"
    "  tolvo pptx lint deck.pptx --skip-rule P001\n"
    "  tolvo pptx lint deck.pptx --only-rule P001 --only-rule D100";

Status runPPTXLint(Context& ctx, cli::Command& c, const cli::Args& args, const PPTXLintOptions& opts) {
    c.silenceUsage = true;
    const std::string& path = args[0];
    TRY(checkPPTXExtension(path));
    TRY_ASSIGN(client::Client api, workbookClient(ctx));

    client::MultiParams params;
    for (long long slide : opts.slides) params["slide"].push_back(std::to_string(slide));
    addRuleQuery(params, opts.rules);

    TRY_ASSIGN(client::PptxLintResponse resp,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::kPresentation.lint(api, p, params); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::kPresentation.filesLint(api, fileID, revisionID, params);
                   }));
    return outputPPTXLintResult(resp, ctx.groupFlags.json, ctx.out());
}

}  // namespace

void addPPTXLintCommand(cli::Command& pptx, Context& ctx) {
    auto opts = std::make_shared<PPTXLintOptions>();
    auto c = std::make_unique<cli::Command>("lint <file.pptx>", "Run semantic presentation checks", kPPTXLintLong);
    c->args = cli::exactArgs(1);
    c->flags().intSliceVar(&opts->slides, "slide", "p", "1-based slide number to lint (repeatable)");
    addRuleFilterFlags(c->flags(), opts->rules);
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runPPTXLint(ctx, cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
