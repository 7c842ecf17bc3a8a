#include <memory>

#include "cmd/pptx/pptx.h"

namespace tolvo::cmd {

namespace {

const char* const kPPTXExecTypesLong =
    "Print the combined TypeScript declarations available to pptx exec scripts.\n"
    "\n"
    "The output combines the stripped Office.js PowerPoint surface and the Tolvo\n"
    "chart extensions in a single .d.ts blob (~2 MB). It requires no authentication.\n"
    "\n"
    "Because the output is raw TypeScript, the global --json flag is ignored. Redirect\n"
    "it to a file once and search with rg rather than reading it wholesale:\n"
    "\n"
    "  tolvo pptx exec-types > \"${TMPDIR:-/tmp}/tolvo-pptx-types.d.ts\"\n"
    "  rg -n \"SlideCollection|addChart|ChartSeries\" \"${TMPDIR:-/tmp}/tolvo-pptx-types.d.ts\"";

Status runPPTXExecTypes(cli::Command& c, const cli::Args& /*args*/) {
    c.silenceUsage = true;
    return notAvailable(c);
}

}  // namespace

void addPPTXExecTypesCommand(cli::Command& pptx) {
    auto c = std::make_unique<cli::Command>(
        "exec-types", "Print the TypeScript declarations for the pptx exec sandbox", kPPTXExecTypesLong);
    c->args = cli::noArgs();
    c->run = runPPTXExecTypes;
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
