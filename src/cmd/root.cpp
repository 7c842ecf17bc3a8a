/*
 * Builds the tolvo command tree. It creates a root with version reporting, output streams taken
 * from the context, and persistent flags stored in ctx.rootFlags. It then adds each command group
 * and read, followed by the built-in, schema and manual commands. Two closures over the finished
 * tree later report whether JSON output was asked for, one to the progress layer and one to ctx.
 * The caller owns the returned tree, and both closures hold a plain pointer into it.
 */
#include "cmd/root.h"

#include "cmd/auth/auth.h"
#include "client/user_agent.h"
#include "cmd/gsheets/gsheets.h"
#include "cmd/json_schema.h"
#include "cmd/manual.h"
#include "cmd/pptx/pptx.h"
#include "cmd/read/read.h"
#include "cmd/version.h"
#include "cmd/xlsx/xlsx.h"
#include "platform/progress.h"

namespace tolvo::cmd {

namespace {

const char* kRootLong =
    "Tolvo CLI provides spreadsheet workflows for calculation, script-driven read/write automation, linting, and rendering, plus PPTX slide rendering and Office.js-compatible execution.\n"
    "\n"
    "Workflows:\n"
    "  auth     Sign in, inspect auth status, or sign out for organization-backed requests.\n"
    "  read     Extract text from documents (PDF, DOCX, PPTX, HTML, text).\n"
    "  pptx     Render PPTX slides and run Office.js-compatible scripts.\n"
    "  xlsx     Recalculate formulas, run read/write scripts, lint formulas, and render ranges.\n"
    "\n"
    "Modes:\n"
    "  Stateful (default when authenticated):\n"
    "    Uploads workbook revisions and reuses them across commands.\n"
    "  Stateless (--stateless, or when no credentials are available):\n"
    "    Sends the workbook with each request and keeps no server-side file cache.\n"
    "\n"
    "Quick start:\n"
    "  tolvo auth login\n"
    "  tolvo auth status\n"
    "  tolvo read report.pdf --outline\n"
    "  tolvo read report.pdf --pages 1-5\n"
    "  tolvo pptx render deck.pptx --slide 1 -o slide.png\n"
    "  tolvo pptx exec deck.pptx --expr 'PowerPoint.run(async context => { const count = context.presentation.slides.getCount(); await context.sync(); return count.value })'\n"
    "  tolvo xlsx calc report.xlsx\n"
    "  tolvo xlsx exec report.xlsx --expr 'await xlsx.readCell(wb, \"Summary!A1\")'\n"
    "  tolvo xlsx lint report.xlsx --skip-rule D001\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:F20\" -o preview.png\n"
    "\n"
    "Limits:\n"
    "  Workbook inputs must be 25 MB or smaller.";

}  // namespace

std::unique_ptr<cli::Command> newRootCommand(Context& ctx) {
    auto root = std::make_unique<cli::Command>("tolvo", "Tolvo CLI - spreadsheet and PPTX tools for agents", kRootLong);
    root->version = client::programVersion();
    // The version text comes from this closure, which asks the service over the network; ctx is
    // held by reference and must outlive the tree.
    root->versionTemplate = [&ctx](cli::Command& c) { return versionDetails(ctx, c); };
    root->setOutput(&ctx.out(), &ctx.err());

    // Persistent flags are inherited by every subcommand and write straight into ctx.rootFlags,
    // where the rest of the run reads them.
    RootOptions& o = ctx.rootFlags;
    auto& pf = root->persistentFlags();
    pf.stringVar(&o.apiKey, "api-key", "", "", "API key for Tolvo requests (env: TOLVO_API_KEY)");
    pf.stringVar(&o.apiURL, "api-url", "", "", "Override the Tolvo API base URL (env: TOLVO_API_URL)");
    pf.stringVar(&o.managementAPIURL, "management-api-url", "", "",
                 "Override the Tolvo management API base URL, where sessions are issued (env: "
                 "TOLVO_MANAGEMENT_API_URL)");
    pf.boolVar(&o.stateless, "stateless", "", false,
               "Send workbook bytes on every request; do not reuse uploaded revisions (env: TOLVO_STATELESS)");

    addAuthCommand(*root, ctx);
    addReadCommand(*root, ctx);
    addPPTXCommand(*root, ctx);
    addXlsxCommand(*root, ctx);
    addGsheetsCommand(*root, ctx);

    // Progress lines are for a person at a terminal, never with --json. Asked
    // only when a transfer is long enough to show, so start-up pays nothing.
    progress::setAllowed([tree = root.get()] { return !jsonRequested(*tree); });
    // Like the progress closure, this holds a raw pointer to root, so ctx.jsonOutput may only be
    // called while the returned tree is alive.
    ctx.jsonOutput = [tree = root.get()] { return jsonRequested(*tree); };
    cli::addBuiltinCommands(*root, manualInfo);
    addJSONSchemaFlag(*root);
    cli::addManualCommand(*root, manualInfo);
    return root;
}

}  // namespace tolvo::cmd
