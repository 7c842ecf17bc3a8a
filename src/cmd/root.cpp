#include "cmd/root.h"

#include "cmd/commands.h"
#include "cmd/settings.h"
#include "cmd/version.h"

namespace tolvo::cmd {

RootOptions& rootOptions() {
    static RootOptions o;
    return o;
}
GroupOptions& xlsxOptions() {
    static GroupOptions o;
    return o;
}
GroupOptions& pptxOptions() {
    static GroupOptions o;
    return o;
}
GroupOptions& sheetsOptions() {
    static GroupOptions o;
    return o;
}

Status notAvailable(cli::Command& c) {
    return fail("command \"" + c.commandPath() + "\" is not available yet in this build");
}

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

const char* kAuthLong =
    "Manage authentication for Tolvo CLI.\n"
    "\n"
    "Use login to start browser sign-in and save a local session.\n"
    "Use status to inspect which credential is active right now.\n"
    "Use logout to revoke that session and clear local credentials.\n"
    "\n"
    "Examples:\n"
    "  tolvo auth login\n"
    "  tolvo auth status\n"
    "  tolvo auth logout";

const char* kXlsxLong =
    "Operate on Excel workbooks (.xls, .xlsx, .xlsm).\n"
    "\n"
    "Commands:\n"
    "  calc   Recalculate formulas, update cached values, or run non-mutating verification with --verify.\n"
    "  exec   Execute JavaScript against existing workbooks or create new .xlsx files with --create.\n"
    "  lint   Run semantic workbook checks and report diagnostics.\n"
    "  render Render a sheet range as PNG or WebP.\n"
    "  rpc    Run newline-delimited xlsx RPC over stdio.\n"
    "\n"
    "Output:\n"
    "  default  Human-friendly summaries\n"
    "  --json   Raw JSON responses for automation\n"
    "\n"
    "Examples:\n"
    "  tolvo xlsx calc report.xlsx\n"
    "  tolvo xlsx exec report.xlsx --expr 'await xlsx.readCell(wb, \"Summary!A1\")'\n"
    "  tolvo xlsx rpc report.xlsx\n"
    "  tolvo xlsx --json lint report.xlsx\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:F20\"";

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

std::string sheetsLong() {
    const std::string url = std::string("https://") + TOLVO_GOOGLE_DOCS_HOST + "/spreadsheets/d/SPREADSHEET_ID/edit";
    return "Work with Google Sheets spreadsheets.\n"
           "\n"
           "Commands:\n"
           "  connect     Connect your Google account to Tolvo\n"
           "  authorize   Authorize Tolvo to access a specific spreadsheet\n"
           "  disconnect  Remove Google Sheets connection\n"
           "  status      Check connection status, or per-sheet authorization status\n"
           "  create      Create a new Google Sheet\n"
           "  exec        Execute JavaScript against a Google Sheet\n"
           "  lint        Run semantic formula checks on a Google Sheet\n"
           "  render      Render a sheet range as an image\n"
           "  rpc         Run newline-delimited RPC over stdio (supports --create)\n"
           "\n"
           "Requirements:\n"
           "  - You must be logged in with a user session (tolvo auth login)\n"
           "  - API key authentication is not supported for Google Sheets\n"
           "\n"
           "Authorization model:\n"
           "  - 'connect' links your Google account but grants access to NO existing sheets.\n"
           "  - Each spreadsheet you did not create must be authorized once with\n"
           "    'tolvo gsheets authorize <spreadsheet>' (you pick it in Google's file\n"
           "    picker). The grant persists until you disconnect.\n"
           "  - Sheets you create via Tolvo are authorized automatically.\n"
           "  - Operations on an un-authorized sheet fail with code needs_file_authorization\n"
           "    and exit code 3.\n"
           "\n"
           "Spreadsheet references:\n"
           "  You can reference spreadsheets using either format:\n"
           "  - Full URL: " + url + "\n"
           "  - Short form: gs://SPREADSHEET_ID\n"
           "\n"
           "Note: Changes to Google Sheets auto-persist (no explicit save step needed).\n"
           "\n"
           "Output:\n"
           "  default  Human-friendly summaries\n"
           "  --json   Raw JSON responses for automation\n"
           "\n"
           "Examples:\n"
           "  tolvo gsheets connect\n"
           "  tolvo gsheets authorize gs://SPREADSHEET_ID\n"
           "  tolvo gsheets create --title \"My Budget\"\n"
           "  tolvo gsheets exec gs://SPREADSHEET_ID --expr 'await xlsx.readCell(wb, \"Sheet1!A1\")'\n"
           "  tolvo gsheets exec --create --title \"My Budget\" --code 'return await xlsx.listSheets(wb)'\n"
           "  tolvo gsheets rpc gs://SPREADSHEET_ID\n"
           "  tolvo gsheets rpc --create --title \"My Budget\"\n"
           "  tolvo gsheets --json lint \"" + url + "\"";
}

const char* kJSONHelp = "Output raw JSON instead of human-formatted summaries";

std::unique_ptr<cli::Command> newGroup(const char* use, const char* shortDesc, std::string longDesc,
                                       GroupOptions* opts) {
    auto g = std::make_unique<cli::Command>(use, shortDesc, std::move(longDesc));
    g->args = cli::anyArgs();
    if (opts) g->persistentFlags().boolVar(&opts->json, "json", "", false, kJSONHelp);
    return g;
}

}  // namespace

std::unique_ptr<cli::Command> newRootCommand() {
    auto root = std::make_unique<cli::Command>("tolvo", "Tolvo CLI - spreadsheet and PPTX tools for agents", kRootLong);
    root->version = programVersion();
    root->versionTemplate = [](cli::Command& c) { return versionDetails(c); };

    RootOptions& o = rootOptions();
    auto& pf = root->persistentFlags();
    pf.stringVar(&o.apiKey, "api-key", "", "", "API key for Tolvo requests (env: TOLVO_API_KEY)");
    pf.stringVar(&o.apiURL, "api-url", "", "", "Override the Tolvo API base URL (env: TOLVO_API_URL)");
    pf.boolVar(&o.stateless, "stateless", "", false,
               "Send workbook bytes on every request; do not reuse uploaded revisions (env: TOLVO_STATELESS)");

    auto& auth = root->add(newGroup("auth", "Sign in and session management", kAuthLong, nullptr));
    addAuthLoginCommand(auth);
    addAuthLogoutCommand(auth);
    addAuthStatusCommand(auth);

    addReadCommand(*root);

    auto& pptx = root->add(newGroup("pptx", "PPTX commands", kPPTXLong, &pptxOptions()));
    addPPTXExecCommand(pptx);
    addPPTXExecTypesCommand(pptx);
    addPPTXLintCommand(pptx);
    addPPTXRenderCommand(pptx);

    auto& xlsx = root->add(newGroup("xlsx", "Spreadsheet commands", kXlsxLong, &xlsxOptions()));
    addXlsxCalcCommand(xlsx);
    addXlsxExecCommand(xlsx);
    addXlsxLintCommand(xlsx);
    addXlsxRenderCommand(xlsx);
    addXlsxRPCCommand(xlsx);

    auto& sheets = root->add(newGroup("gsheets", "Google Sheets integration", sheetsLong(), &sheetsOptions()));
    addSheetsConnectCommand(sheets);
    addSheetsAuthorizeCommand(sheets);
    addSheetsDisconnectCommand(sheets);
    addSheetsStatusCommand(sheets);
    addSheetsCreateCommand(sheets);
    addSheetsExecCommand(sheets);
    addSheetsLintCommand(sheets);
    addSheetsRenderCommand(sheets);
    addSheetsRPCCommand(sheets);

    cli::addBuiltinCommands(*root);
    return root;
}

}  // namespace tolvo::cmd
