/*
 * Defines xlsx exec, which runs a script against a workbook on the service and can save the
 * workbook that comes back. runExec resolves the target path and builds the request from the
 * shared exec flags, then takes one of two branches. --create always uses a stateless client and
 * writes new bytes to a path that must not exist. An existing workbook goes through
 * runWorkbookOperation and the guarded write-back. Saving happens only with --save and an ok
 * reply, and always before the result is printed.
 */
#include <memory>
#include <string>
#include <unistd.h>

#include "client/client.h"
#include "client/files.h"
#include "client/user_agent.h"
#include "client/workbook.h"
#include "cmd/xlsx/xlsx.h"
#include "cmd/common/credentials.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/exec.h"
#include "cmd/common/locale.h"
#include "cmd/common/settings.h"
#include "cmd/common/workbook.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// exec holds the flags shared with the other exec commands; create and save belong to this command
// alone.
struct XlsxExecOptions {
    ExecFlags exec;
    bool create = false;
    bool save = false;
};

const char* const kExecLong =
    "Execute TypeScript or JavaScript against a workbook.\n"
    "\n"
    "Contract:\n"
    "  - Provide exactly one code source: --code, --script, --stdin, or --expr.\n"
    "  - --expr wraps input as: return (<expr>);\n"
    "  - --expr is for single expressions only (no semicolons/newlines); use --code for multi-statement scripts.\n"
    "  - Script code must evaluate to JSON-serializable result values.\n"
    "\n"
    "Inputs:\n"
    "  - <file> is the workbook to execute against, or the new .xlsx target path when --create is set.\n"
    "  - --input-json passes any JSON value to the script as input.\n"
    "  - --input-file key=@path reads a PNG/JPEG file, converts it to a data URI, and sets input[key].\n"
    "  - --locale sets the workbook execution locale explicitly.\n"
    "  - If --input-json is omitted, input defaults to {}.\n"
    "\n"
    "Defaults:\n"
    "  - If --locale is omitted, the CLI tries TOLVO_LOCALE, then LC_ALL / LC_MESSAGES / LANG.\n"
    "  - --timeout-ms=0 means no explicit timeout override.\n"
    "  - --stdin-timeout-ms=2000 aborts --stdin reads that never reach EOF; set 0 to disable.\n"
    "  - --max-output-chars=0 means no explicit stdout cap override.\n"
    "  - --create=false means exec expects an existing workbook path.\n"
    "  - --save=false means no workbook write-back.\n"
    "\n"
    "Output:\n"
    "  - Default mode prints stdout first, then:\n"
    "      - pretty JSON result when ok=true\n"
    "      - formatted error summary when ok=false\n"
    "  - --json prints the full response envelope.\n"
    "    Success shape:\n"
    "      {\"ok\":true,\"stdout\":\"...\",\"result\":<json>,\"writes_detected\":<bool>,\"accesses\":[...]}\n"
    "      {\"ok\":true,...,\"revision_id\":\"<id>\"} when --save in files-backed mode and writes are detected\n"
    "    Failure shape:\n"
    "      {\"ok\":false,\"stdout\":\"...\",\"error\":{\"type\":\"...\",\"code\":\"...\",\"message\":\"...\"}}\n"
    "\n"
    "Behavior:\n"
    "  - Works in both stateless and files-backed modes.\n"
    "  - --create starts a new workbook instead of opening an existing file.\n"
    "  - --create requires a target path ending in .xlsx that does not already exist.\n"
    "  - By default, does not overwrite the local workbook.\n"
    "  - With --save, writes updated workbook bytes when the API returns file/revision output.\n"
    "  - With --create --save, writes the newly created workbook to the target path.\n"
    "\n"
    "Exit codes:\n"
    "  - 0: response has ok=true\n"
    "  - 1: transport/API error, invalid request, or response has ok=false\n"
    "\n"
    "Examples:\n"
    "  tolvo xlsx exec report.xlsx --expr 'await xlsx.readCell(wb, \"Summary!A1\")'\n"
    "  tolvo xlsx exec report.xlsx --script ./exec.ts --input-json '{\"threshold\":10}'\n"
    "  tolvo xlsx exec report.xlsx --input-file logo=@./logo.png --code 'return input.logo'\n"
    "  tolvo xlsx exec report.xlsx --code 'console.log(\"hi\"); return {\"ok\":true}'\n"
    "  tolvo xlsx exec model.xlsx --create --save --code 'await xlsx.addSheet(wb, \"Inputs\"); return true'\n"
    "  cat script.js | tolvo xlsx exec report.xlsx --stdin";

Status runExec(Context& ctx, cli::Command& c, const cli::Args& args, const XlsxExecOptions& opts) {
    c.silenceUsage = true;
    const ExecFlags& f = opts.exec;
    // With create, this is the new target rather than an existing workbook, and the helper is told
    // which it is.
    TRY_ASSIGN(std::string path, resolveExecWorkbookPath(args[0], opts.create, ctx.err()));
    // resolveExecCodeSource is handed to the shared builder to choose the single code source from
    // the flags.
    TRY_ASSIGN(client::ExecArgs req, buildExecArgs(ctx, c, f, resolveExecCodeSource));
    // The service gets a filename only for a new workbook: its base name, so "out/model.xlsx"
    // sends "model.xlsx"; otherwise the field is empty.
    req.filename = opts.create ? fs::baseName(path) : "";
    req.save = opts.save;

    // Checked and recorded before anything is sent, so that newer edits
    // are never overwritten by the result.
    WriteBackTarget target{path, std::nullopt};
    // A new workbook's target is not prepared here; writeCreatedWorkbook checks that path itself.
    if (opts.save && !opts.create) {
        TRY_ASSIGN(target, prepareWriteBack(path));
    }
    // Credentials are resolved once and used by whichever branch runs.
    TRY_ASSIGN(ResolvedAuth auth, resolveAuth(ctx));
    client::ExecResponse resp;
    if (opts.create) {
        // A new workbook has nothing to upload: always the stateless
        // request, whatever the configured mode, and nothing is cached.
        client::Client api = newStatelessAPIClient(ctx, auth.token, auth.orgID);
        // Only the target path and the request are passed; no local workbook bytes are involved.
        TRY_ASSIGN(resp, client::kWorkbook.execCreate(api, path, req));
        // A failed script writes nothing. On success, a reply without file bytes is an error
        // rather than a silent skip.
        if (opts.save && resp.ok) {
            if (!resp.file) return fail("creating workbook: expected file bytes in response");
            TRY_ASSIGN(std::string bytes, base64::decode(*resp.file), "decoding created file: %w");
            // The target was checked before the run; a file that appeared
            // there since is never overwritten.
            TRY_ASSIGN(path, writeCreatedWorkbook(path, bytes, ctx.err()));
        }
    } else {
        // Follows the configured mode, unlike the create branch.
        client::Client api = newAPIClient(ctx, auth.token, auth.orgID);
        // Set by runWorkbookOperation and passed to writeBackSaved with the reply's file and
        // revision.
        std::string fileID;
        TRY_ASSIGN(resp, runWorkbookOperation(
                             api, path, [&](const std::string& p) { return client::kWorkbook.exec(api, p, req); },
                             [&](const std::string& id, const std::string& revisionID) {
                                 return client::kWorkbook.filesExec(api, id, revisionID, req);
                             },
                             &fileID));
        // Written back before anything is printed, and only once the new
        // bytes are whole: the old workbook stays until they replace it.
        if (opts.save && resp.ok) {
            // An ok=false reply leaves the local workbook untouched and is still printed below.
            TRY_ASSIGN(path, writeBackSaved(api, path, {resp.file, resp.revisionID, fileID},
                                            kUpdatedWorkbookSteps,
                                            [&](std::string_view bytes) { return writeBackWorkbook(target, bytes, ctx.err()); }));
        }
    }
    // Both branches end here. formatExecError shapes the failure summary in the default, non-JSON
    // mode.
    return outputExecResult(std::move(resp), ctx.groupFlags.json, formatExecError, ctx.out());
}

}  // namespace

void addXlsxExecCommand(cli::Command& xlsx, Context& ctx) {
    // Shared with the run closure so the flag storage outlives this function.
    auto opts = std::make_shared<XlsxExecOptions>();
    auto c = std::make_unique<cli::Command>("exec <file>", "Execute TypeScript or JavaScript against a workbook",
                                            kExecLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kWorkbookExtensions;
    auto& f = c->flags();
    // The shared helpers add the code source, input file, locale and limit flags, all writing into
    // opts->exec.
    addExecSourceFlags(f, opts->exec, "TypeScript or JavaScript");
    addExecInputFileFlag(f, opts->exec);
    addLocaleFlag(f, opts->exec.locale);
    addExecLimitFlags(f, opts->exec);
    f.boolVar(&opts->create, "create", "", false,
              "Create a new .xlsx workbook instead of opening an existing file; target path must not exist");
    f.boolVar(&opts->save, "save", "", false, "Write returned workbook bytes to the target path");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runExec(ctx, cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
