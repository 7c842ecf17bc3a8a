/*
 * Builds the `pptx` group and holds the helpers its leaves share. There is the extension check,
 * the deck path and code source checks for exec, and the lint report printer. The group gets
 * ctx.groupFlags, so the --json its leaves read can follow the group name, as in `tolvo pptx
 * --json exec`.
 */
#include "cmd/pptx/pptx.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "cmd/common/exit.h"
#include "cmd/common/lint.h"
#include "platform/fs.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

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

void addPPTXCommand(cli::Command& root, Context& ctx) {
    // The group shares ctx.groupFlags, which every leaf reads through ctx.
    auto& group = root.add(newGroup("pptx", "PPTX commands", kPPTXLong, &ctx.groupFlags));
    addPPTXExecCommand(group, ctx);
    addPPTXExecTypesCommand(group, ctx);
    addPPTXLintCommand(group, ctx);
    addPPTXRenderCommand(group, ctx);
}

}  // namespace tolvo::cmd

namespace tolvo::cmd {

// Only the part after the last "/" or "\" is checked, so "out.pptx/deck" fails (no dot in "deck")
// and "dir/Deck.PPTX" passes once ".PPTX" is lowered.
Status checkPPTXExtension(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || text::toLower(name.substr(dot)) != ".pptx")
        return fail("PPTX path must end in .pptx");
    return {};
}

Result<std::string> resolvePPTXExecPresentationPath(const std::string& path, bool create) {
    TRY(checkPPTXExtension(path));
    if (create) {
        // With create, checkCreateTarget decides whether the path can be created; nothing is
        // stat'ed here.
        TRY(checkCreateTarget(path));
        return path;
    }
    struct stat st{};
    // A missing or unreadable path fails with the OS error wrapped as "checking PPTX file: %w".
    if (::stat(path.c_str(), &st) != 0) return fail(fs::osError("stat", path, errno).wrap("checking PPTX file: %w"));
    // Only directories are refused here; any other file type passes.
    if (S_ISDIR(st.st_mode)) return fail("PPTX path is a directory: " + path);
    return path;
}

Result<std::string> resolvePPTXExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f) {
    // --stdin is counted from f.fromStdin, the rest from whether the flag was set. For example,
    // --code plus --stdin gives 2, which is a usage error.
    const int given = int(c.flagChanged("code")) + int(c.flagChanged("script")) + int(f.fromStdin) +
                      int(c.flagChanged("expr"));
    if (given > 1) return failCoded("usage", "--code, --script, --stdin, and --expr are mutually exclusive");
    if (given == 0) return failCoded("usage", "exactly one of --code, --script, --stdin, or --expr is required");
    return readChosenExecCodeSource(c, stdinFd, f);
}

Status outputPPTXLintResult(const client::PptxLintResponse& resp, bool jsonMode, std::ostream& out) {
    // Printed in the workbook form: slide and shape fields show in JSON only.
    std::vector<client::LintDiagnostic> diagnostics;
    // A reply with no diagnostics gives an empty list, so there are no findings and no exit 2.
    if (resp.diagnostics)
        for (const auto& d : *resp.diagnostics)
            diagnostics.push_back({d.severity, d.ruleId, d.message, d.location, std::nullopt});
    if (jsonMode) {
        TRY(json::jsonPrintTo(out, resp.toJSON()));
    } else {
        // The fourth field dropped above never reaches printLintReport, and the total printed is
        // the one the service reported.
        printLintReport(diagnostics, resp.total, false, out);
    }
    // The exit status is set after printing, in both JSON and text mode.
    if (hasLintFindings(diagnostics)) return exitWith(2);
    return {};
}

}  // namespace tolvo::cmd
