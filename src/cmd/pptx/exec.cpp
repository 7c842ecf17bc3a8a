/*
 * Registers and runs `pptx exec`, which runs a script against a deck through the service and can
 * save the deck it returns. The run first checks everything local: the deck path, the single code
 * source, and, when saving an existing deck, the write-back target. Only then does it resolve
 * credentials. With --create it sends a stateless request and creates the returned file. Otherwise
 * runWorkbookOperation gets two callbacks, one by path and one by file and revision ID, and a
 * saved result goes through writeBackSaved. The result is printed only after any write-back.
 */
#include <memory>
#include <string>
#include <unistd.h>

#include "client/files.h"
#include "client/pptx.h"
#include "cmd/common/credentials.h"
#include "cmd/common/exec.h"
#include "cmd/common/locale.h"
#include "cmd/common/workbook.h"
#include "cmd/pptx/pptx.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// Flag storage that addPPTXExecCommand binds by address; the run reads it only after parsing has
// filled it.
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

// Every check that needs no network comes before resolveAuth, so a bad path, source or target
// fails without any credential lookup.
Status runPPTXExec(Context& ctx, cli::Command& c, const cli::Args& args, const PPTXExecOptions& opts) {
    c.silenceUsage = true;
    const ExecFlags& f = opts.exec;
    // With create the path must be a new one; without it, it must be an existing non-directory,
    // and in both cases it must end in .pptx.
    TRY_ASSIGN(std::string path, resolvePPTXExecPresentationPath(args[0], opts.create));
    // Passing resolvePPTXExecCodeSource makes buildExecArgs enforce exactly one of --code,
    // --script, --stdin and --expr.
    TRY_ASSIGN(client::ExecArgs req, buildExecArgs(ctx, c, f, resolvePPTXExecCodeSource));
    req.save = opts.save;

    // Checked and recorded before anything is sent, so that newer edits
    // are never overwritten by the result.
    const bool stateless = opts.create || resolveStateless(ctx);
    // Only the wording of write errors depends on stateless; both branches below wrap their write
    // failures with it.
    const char* writeWrap = stateless ? "writing PPTX file: %w" : "writing updated PPTX file: %w";
    // The default target has just the path; it is used as is when there is no save or with
    // --create, where prepareWriteBack is never called.
    WriteBackTarget target{path, std::nullopt};
    // A created deck has no existing file to record, so only a save onto an existing deck prepares
    // the target.
    if (opts.save && !opts.create) {
        TRY_ASSIGN(target, prepareWriteBack(path, writeWrap));
    }
    TRY_ASSIGN(ResolvedAuth auth, resolveAuth(ctx));
    client::ExecResponse resp;
    if (opts.create) {
        // A new deck has nothing to upload: always the stateless request.
        client::Client api = newStatelessAPIClient(ctx, auth.token, auth.orgID);
        TRY_ASSIGN(resp, client::kPresentation.execCreate(api, path, req));
        // A failed script result (ok false) is still printed below but never written, even with
        // --save.
        if (opts.save && resp.ok) {
            // An ok response with no file bytes is an error, so an empty deck is never created.
            if (!resp.file) return fail("creating PPTX file: expected file bytes in response");
            TRY_ASSIGN(std::string bytes, base64::decode(*resp.file), "decoding PPTX bytes: %w");
            // A file that appeared at the target since the check is never overwritten.
            TRY(createReturnedDocument(kPresentationDocument, path, bytes), writeWrap);
        }
    } else {
        client::Client api = newAPIClient(ctx, auth.token, auth.orgID);
        std::string fileID;
        // fileID is filled in by runWorkbookOperation and passed to writeBackSaved below.
        TRY_ASSIGN(resp, runWorkbookOperation(
                             api, path, [&](const std::string& p) { return client::kPresentation.exec(api, p, req); },
                             [&](const std::string& id, const std::string& revisionID) {
                                 return client::kPresentation.filesExec(api, id, revisionID, req);
                             },
                             &fileID));
        // Written back before anything is printed, and only once the new
        // bytes are whole: the old deck stays until they replace it.
        if (opts.save && resp.ok) {
            // The two messages wrap decoding and download failures. The callback replaces the file
            // at the target recorded before the request and returns the path.
            TRY(writeBackSaved(api, path, {resp.file, resp.revisionID, fileID},
                               {"decoding PPTX bytes: %w", "downloading updated PPTX file: %w"},
                               [&](std::string_view bytes) -> Result<std::string> {
                                   TRY(replaceReturnedDocument(kPresentationDocument, target, bytes), writeWrap);
                                   return path;
                               }));
        }
    }
    // resp is moved, so it must not be used after this line; the prefix is handed to
    // outputExecResult as given.
    return outputExecResult(std::move(resp), ctx.groupFlags.json, formatExecError, "tolvo-pptx-exec-", ctx.out());
}

}  // namespace

// opts is a shared_ptr captured by the run lambda, so the bound flag storage outlives this
// function; ctx is captured by reference and must outlive the command.
void addPPTXExecCommand(cli::Command& pptx, Context& ctx) {
    auto opts = std::make_shared<PPTXExecOptions>();
    auto c = std::make_unique<cli::Command>(
        "exec <file.pptx>", "Execute Office.js-compatible JavaScript against a PPTX file", kPPTXExecLong);
    // Exactly one argument is required, which lets runPPTXExec read args[0] without a check.
    c->args = cli::exactArgs(1);
    c->fileExtensions = kPresentationExtensions;
    auto& f = c->flags();
    addExecSourceFlags(f, opts->exec, "JavaScript");
    addExecInputFileFlag(f, opts->exec);
    addLocaleFlag(f, opts->exec.locale);
    addExecLimitFlags(f, opts->exec);
    f.boolVar(&opts->create, "create", "", false, "Create a new .pptx file instead of opening an existing file");
    f.boolVar(&opts->save, "save", "", false, "Write returned PPTX bytes to the target path");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runPPTXExec(ctx, cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
