/*
 * Builds the gsheets command group and fills the {docs} marker of help texts with the configured
 * Google Docs host. addGsheetsCommand creates the group with the context's group flags, which the
 * subcommands read as ctx.groupFlags. It then adds each subcommand in a fixed order. The group's
 * own help builds its example address from the same host constant.
 */
#include "cmd/gsheets/gsheets.h"

#include "config/build.h"

namespace tolvo::cmd {

// Copies the text up to each {docs}, then the host, then carries on after the marker; for example,
// "a{docs}b" gives "a", the host, then "b". When find returns npos, substr takes the whole rest,
// so the tail is copied before returning, and text without the marker comes back unchanged.
std::string withDocsHost(std::string_view text) {
    constexpr std::string_view marker = "{docs}";
    std::string out;
    for (;;) {
        auto at = text.find(marker);
        out += text.substr(0, at);
        if (at == std::string_view::npos) return out;
        out += build::kGoogleDocsHost;
        // Skips past the marker so the same occurrence is not found again.
        text.remove_prefix(at + marker.size());
    }
}

namespace {

std::string gsheetsLong() {
    // Built from the host constant directly rather than through withDocsHost, giving the same
    // address form the subcommands' help shows.
    const std::string url = std::string("https://") + build::kGoogleDocsHost + "/spreadsheets/d/SPREADSHEET_ID/edit";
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

}  // namespace

void addGsheetsCommand(cli::Command& root, Context& ctx) {
    // The group gets the address of ctx.groupFlags, the struct each subcommand reads its json
    // switch from.
    auto& group = root.add(newGroup("gsheets", "Google Sheets integration", gsheetsLong(), &ctx.groupFlags));
    // Each registration captures ctx by reference, so the context must outlive the command tree.
    addGsheetsConnectCommand(group, ctx);
    addGsheetsAuthorizeCommand(group, ctx);
    addGsheetsDisconnectCommand(group, ctx);
    addGsheetsStatusCommand(group, ctx);
    addGsheetsCreateCommand(group, ctx);
    addGsheetsExecCommand(group, ctx);
    addGsheetsLintCommand(group, ctx);
    addGsheetsRenderCommand(group, ctx);
    addGsheetsRPCCommand(group, ctx);
}

}  // namespace tolvo::cmd
