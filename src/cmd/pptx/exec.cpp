#include <memory>

#include "cmd/pptx/pptx.h"
#include "cmd/common/exec.h"

namespace tolvo::cmd {

namespace {

struct PPTXExecOptions {
    ExecFlags exec;
    bool create = false;
    bool save = false;
};

const char* const kPPTXExecLong =
    "Execute Office.js-compatible JavaScript against a PPTX file.\n"
    "\n"
    "Provide exactly one code source: --code, --script, --stdin, or --expr.\n"
    "Use --create with a new .pptx path to start from an empty PPTX file.\n"
    "Use --save to write changes back to the local file.\n"
    "\n"
    "Examples:\n"
    "  tolvo pptx exec deck.pptx --expr 'PowerPoint.run(async context => { const count = "
    "context.presentation.slides.getCount(); await context.sync(); return count.value })'\n"
    "  tolvo pptx exec deck.pptx --input-file logo=@./logo.png --code 'return input.logo'\n"
    "  tolvo pptx exec deck.pptx --stdin --save < edit.js\n"
    "  tolvo pptx exec new.pptx --create --save --code 'return await PowerPoint.run(async context => { "
    "const slides = context.presentation.slides; slides.add(); const count = slides.getCount(); "
    "await context.sync(); return count.value })'";

Status runPPTXExec(cli::Command& c, const cli::Args& /*args*/, const PPTXExecOptions& /*opts*/) {
    c.silenceUsage = true;
    return notAvailable(c);
}

}  // namespace

void addPPTXExecCommand(cli::Command& pptx) {
    auto opts = std::make_shared<PPTXExecOptions>();
    auto c = std::make_unique<cli::Command>(
        "exec <file.pptx>", "Execute Office.js-compatible JavaScript against a PPTX file", kPPTXExecLong);
    c->args = cli::exactArgs(1);
    auto& f = c->flags();
    addExecSourceFlags(f, opts->exec, "JavaScript");
    addExecInputFileFlag(f, opts->exec);
    addLocaleFlag(f, opts->exec.locale);
    addExecLimitFlags(f, opts->exec);
    f.boolVar(&opts->create, "create", "", false, "Create a new .pptx file instead of opening an existing file");
    f.boolVar(&opts->save, "save", "", false, "Write returned PPTX bytes to the target path");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runPPTXExec(cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
