#include "cmd/pptx/pptx.h"

namespace tolvo::cmd {

GroupOptions& pptxOptions() {
    static GroupOptions o;
    return o;
}

namespace {

const char* kPPTXLong =
    "Operate on PPTX files (.pptx).\n"
    "\n"
    "Commands:\n"
    "  exec       Execute Office.js-compatible JavaScript against existing PPTX files or create new .pptx files with --create.\n"
    "  exec-types Print the TypeScript declarations available to exec scripts.\n"
    "  render     Render a PPTX slide as PNG.\n"
    "  lint       Run semantic presentation checks.\n"
    "\n"
    "Output:\n"
    "  default  Human-friendly summaries\n"
    "  --json   Raw JSON responses for automation\n"
    "\n"
    "Examples:\n"
    "  tolvo pptx render deck.pptx --slide 1 -o slide-1.png\n"
    "  tolvo pptx exec-types > types.d.ts\n"
    "  tolvo pptx exec deck.pptx --expr 'PowerPoint.run(async context => { const count = context.presentation.slides.getCount(); await context.sync(); return count.value })'\n"
    "  tolvo pptx --json exec deck.pptx --expr 'PowerPoint.run(async context => { const count = context.presentation.slides.getCount(); await context.sync(); return count.value })'";

}  // namespace

void addPPTXCommand(cli::Command& root) {
    auto& group = root.add(newGroup("pptx", "PPTX commands", kPPTXLong, &pptxOptions()));
    addPPTXExecCommand(group);
    addPPTXExecTypesCommand(group);
    addPPTXLintCommand(group);
    addPPTXRenderCommand(group);
}

}  // namespace tolvo::cmd
