/*
 * Registers `pptx exec-types`, which fetches the TypeScript declarations for exec scripts from the
 * service and prints them. The text is written as received, or as a one-field JSON record with
 * --json.
 */
#include <memory>

#include "client/pptx.h"
#include "cmd/common/credentials.h"
#include "cmd/pptx/pptx.h"
#include "platform/json/writer.h"

namespace tolvo::cmd {

namespace {

const char* const kPPTXExecTypesLong =
    "Print the combined TypeScript declarations available to pptx exec scripts.\n"
    "\n"
    "The output combines the stripped Office.js PowerPoint surface and the Tolvo\n"
    "chart extensions in a single .d.ts blob (~2 MB). It requires no authentication.\n"
    "\n"
    "With --json, the declarations come as one JSON document: {\"declarations\": \"...\"}.\n"
    "Redirect the output to a file once and search with rg rather than reading it\n"
    "wholesale:\n"
    "\n"
    "  tolvo pptx exec-types > \"${TMPDIR:-/tmp}/tolvo-pptx-types.d.ts\"\n"
    "  rg -n \"SlideCollection|addChart|ChartSeries\" \"${TMPDIR:-/tmp}/tolvo-pptx-types.d.ts\"";

// The empty token and organisation ID make the request carry no identity.
Status runPPTXExecTypes(Context& ctx, cli::Command& c, const cli::Args& /*args*/) {
    c.silenceUsage = true;
    // The declarations are public: no credential, organisation or
    // management call, whatever is configured.
    client::Client api = newAPIClient(ctx, "", "");
    TRY_ASSIGN(std::string types, client::PPTXExecTypes(api));
    // In JSON mode the whole text becomes the "declarations" string, and the status of jsonPrintTo
    // is returned as is.
    if (ctx.groupFlags.json)
        return json::jsonPrintTo(ctx.out(), json::Value::record().set("declarations", std::move(types)));
    // The text is written byte for byte with no newline added, then flushed, so a redirect to a
    // .d.ts file gets exactly what the service sent.
    ctx.out().write(types.data(), static_cast<std::streamsize>(types.size()));
    ctx.out().flush();
    return {};
}

}  // namespace

void addPPTXExecTypesCommand(cli::Command& pptx, Context& ctx) {
    auto c = std::make_unique<cli::Command>(
        "exec-types", "Print the TypeScript declarations for the pptx exec sandbox", kPPTXExecTypesLong);
    // The command takes no positional arguments, and the run ignores args.
    c->args = cli::noArgs();
    c->run = [&ctx](cli::Command& cmd, const cli::Args& args) { return runPPTXExecTypes(ctx, cmd, args); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
