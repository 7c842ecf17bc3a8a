/*
 * Implements `gsheets rpc`. It opens a WebSocket to the service and binds it to an existing or new
 * spreadsheet in an init handshake. It then relays newline-delimited JSON between stdio and the
 * socket. runSheetsRPC resolves create mode, checks the title and locale, obtains authorization
 * and calls openSheetsRPCSession, whose session carries the connection plus the id, URL and title
 * from the init reply. relaySheetsRPCStdio forwards one line and prints one reply at a time until
 * stdin ends, and the connection is then closed whatever the relay returned.
 */
#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "client/sheets.h"
#include "client/sheets_ops.h"
#include "cmd/common/exec.h"
#include "cmd/common/locale.h"
#include "cmd/common/rpc.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/gsheets.h"
#include "cmd/gsheets/ops.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/redact.h"

namespace tolvo::cmd {

namespace {

// Filled by the command's flags. create and title matter only in create mode, which
// resolveSheetsCreate can also derive from the positional argument.
struct SheetsRPCOptions {
    std::string locale;
    bool create = false;
    std::string title;
};

// The ordering note describes the relay as written: responses are paired with requests purely by
// position, since relaySheetsRPCStdio reads exactly one message per line sent.
const char* const kSheetsRPCLong =
    "Run newline-delimited RPC over stdio for Google Sheets.\n"
    "\n"
    "The command opens a WebSocket connection to the Google Sheets RPC endpoint, then\n"
    "relays one JSON object per input line. Stdout contains one JSON response per\n"
    "request. Stderr is reserved for CLI diagnostics.\n"
    "\n"
    "Requests go one at a time: after each line the next message from the service\n"
    "is printed as its response, without matching ids, so a message the service\n"
    "sends unasked is printed as the response to the next request.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
    "  - Create mode: omit the argument, pass new or gs://new, or use --create\n"
    "\n"
    "The spreadsheet is bound during the WebSocket init handshake (not in the URL path).\n"
    "Use --create to start a new spreadsheet session; the init response includes the\n"
    "new spreadsheet_id and url on stderr.\n"
    "\n"
    "Input shape:\n"
    "  {\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}\n"
    "  {\"id\":\"2\",\"op\":\"readRange\",\"args\":{\"address\":\"Sheet1!A1:B10\"}}\n"
    "  {\"id\":\"3\",\"op\":\"setCells\",\"args\":{\"cells\":[...]}}\n"
    "\n"
    "Blocked operations: open, create, close, health, evaluatescript (use 'gsheets exec').\n"
    "\n"
    "Note: Changes auto-persist to Google Sheets. The 'save' operation returns success\n"
    "immediately.\n"
    "\n"
    "Examples:\n"
    "  tolvo gsheets rpc gs://SPREADSHEET_ID\n"
    "  echo '{\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}' | tolvo gsheets rpc gs://ID\n"
    "  tolvo gsheets rpc --create --title \"Q4 Model\"\n"
    "  echo '{\"id\":\"1\",\"op\":\"setCells\",\"args\":{\"cells\":[{\"address\":\"Sheet1!A1\",\"value\":\"Hi\"}]}}' "
    "| tolvo gsheets rpc --create";

// The accepted arguments depend on --create, which is why this takes the options and why the
// validator lambda captures them.
Status validateSheetsRPCArgs(const cli::Args& args, const SheetsRPCOptions& opts) {
    return validateSheetsOpenOrCreateArgs(args, opts.create);
}

// The service's answer to the init message; members of other kinds than
// expected count as absent.
struct SheetsRPCInitResponse {
    std::string id;
    bool ok = false;
    std::string spreadsheetID;
    std::string url;
    std::string title;
    std::string code;
    std::string message;
};

// Text fields are filled only from string members, through rpcText, so a number or null for "code"
// leaves it empty. ok counts only when its text is exactly true, so "ok":1 and a missing member
// both mean false. Unknown keys are skipped.
Result<SheetsRPCInitResponse> parseSheetsRPCInitResponse(std::string_view text) {
    TRY_ASSIGN(auto members, json::objectMemberTexts(text));
    SheetsRPCInitResponse r;
    for (const auto& [key, value] : members) {
        if (key == "ok") {
            r.ok = value == "true";
            continue;
        }
        // The chained conditional maps a key to the field it fills; nullptr means the member is
        // ignored.
        std::string* field = key == "id"               ? &r.id
                             : key == "spreadsheet_id" ? &r.spreadsheetID
                             : key == "url"            ? &r.url
                             : key == "title"          ? &r.title
                             : key == "code"           ? &r.code
                             : key == "message"        ? &r.message
                                                       : nullptr;
        if (field == nullptr) continue;
        RPCText t = rpcText(value);
        *field = t.isString ? std::string(t.text()) : std::string();
    }
    return r;
}

// Uses the same wording as formatSheetsExecError for the same three codes. Any other code becomes
// the generic refusal built from the service's code and message.
std::string formatSheetsRPCInitError(const SheetsRPCInitResponse& r) {
    if (r.code == "google_auth_required")
        return "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access.";
    if (r.code == "google_sheets_forbidden") return "you don't have permission to access this spreadsheet";
    if (r.code == "google_sheets_not_found") return "spreadsheet not found or not shared with your account";
    return rpcInitRefused(r.code, r.message).text();
}

// A person must act on the two authorization codes (exit status 3).
Status sheetsRPCInitFailure(Context& ctx, const SheetsRPCInitResponse& r, const std::string& spreadsheetID) {
    // The message is passed through redact::replyText before it is shown or put in JSON. Codes
    // other than these two become an ordinary failure carrying the formatted text.
    if (r.code == "google_auth_required" || r.code == "needs_file_authorization")
        return emitSheetsAuthError(r.code, spreadsheetID, redact::replyText(r.message), ctx.groupFlags.json, ctx.out(),
                                   ctx.err());
    return fail(formatSheetsRPCInitError(r));
}

// Holds the live connection together with what the init reply named. runSheetsRPC calls close
// after the relay, success or not.
struct SheetsRPCSession {
    RPCConnection conn;
    std::string spreadsheetID;
    std::string url;
    std::string title;

    void close() { closeRPCConnection(conn); }
};

Result<SheetsRPCSession> openSheetsRPCSession(Context& ctx, client::Client& api, bool create,
                                              const std::string& spreadsheetID, const std::string& title,
                                              const std::string& locale) {
    // The WebSocket URL comes from the client, and dialing uses the client's API key and user
    // agent.
    TRY_ASSIGN(std::string url, client::GSheetsRPCWebSocketURL(api));
    SheetsRPCSession s;
    TRY_ASSIGN(s.conn, dialRPCWebSocket(ctx, url, api.apiKey, api.userAgent));
    // From here on a failure drops the connection without a closing handshake.
    auto init = [&]() -> Status {
        json::Value msg = json::Value::record();
        msg.set("type", "init");
        // The message uses the fixed kRPCInitID. Create mode sends create with an optional title,
        // otherwise the spreadsheet id is sent, and empty locale, title or id are left out.
        msg.set("id", std::string(kRPCInitID));
        msg.setIfNotEmpty("locale", locale);
        if (create) {
            msg.set("create", true);
            msg.setIfNotEmpty("title", title);
        } else {
            msg.setIfNotEmpty("spreadsheet_id", spreadsheetID);
        }
        TRY_ASSIGN(std::string text, json::jsonCompactString(msg), "marshaling init message: %w");
        TRY_ASSIGN(std::string reply, exchangeRPCInit(*s.conn, text));
        TRY_ASSIGN(SheetsRPCInitResponse r, parseSheetsRPCInitResponse(reply), "parsing init response: %w");
        // A refusal is checked before the id, so a failure reply without spreadsheet_id reports
        // the service's code rather than the missing id.
        if (!r.ok) return sheetsRPCInitFailure(ctx, r, spreadsheetID);
        // Even a successful reply must name the spreadsheet, because create mode learns its new id
        // only here.
        if (r.spreadsheetID.empty()) return fail("init response missing spreadsheet_id");
        s.spreadsheetID = std::move(r.spreadsheetID);
        // Shown on standard error: the service's words, held like any reply text.
        s.url = redact::replyText(r.url);
        s.title = redact::replyText(r.title);
        return {};
    };
    if (auto st = init(); !st) {
        // The session is abandoned, so the connection is dropped here and the caller receives only
        // the error.
        s.conn->drop();
        return fail(std::move(st).error());
    }
    return s;
}

// Each line out as it is, each answer printed as it came: nothing parsed,
// nothing removed, nothing re-encoded.
Status relaySheetsRPCStdio(SheetsRPCSession& s, int in, int out) {
    RPCLineReader reader(in);
    for (;;) {
        TRY_ASSIGN(std::optional<std::string> line, reader.next(), "reading RPC stdin: %w");
        // End of input ends the relay with success; a read, send, decode or write error ends it
        // with that error.
        if (!line) return {};
        // One line sent, one message received: the next message from the socket is taken as this
        // line's reply, whatever its id.
        TRY_ASSIGN(websocket::Message m, roundTripRPCLine(*s.conn, *line));
        TRY_ASSIGN(std::string response, rpcResponseText(std::move(m)));
        TRY(writeRPCResponse(out, response));
    }
}

Status runSheetsRPC(Context& ctx, cli::Command& c, const cli::Args& args, const SheetsRPCOptions& opts) {
    // Create mode comes from --create or from the positional argument. The title is checked first,
    // so a bad title fails before any network work.
    const bool createMode = resolveSheetsCreate(opts.create, args);
    TRY(checkSheetsTitle(opts.title, createMode));
    // The flag is checked; a bad TOLVO_LOCALE only means no locale.
    TRY_ASSIGN(std::string locale, resolveLocale(c, "locale", opts.locale, true, false, ctx.env));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    // In create mode there may be no positional argument, so args[0] is read only when opening an
    // existing sheet.
    const std::string id = createMode ? "" : client::ExtractSpreadsheetID(args[0]);
    TRY_ASSIGN(SheetsRPCSession session,
               openSheetsRPCSession(ctx, auth.client, createMode, id, opts.title, locale));
    // Hints go to stderr only for human output; with --json nothing extra is printed. When the
    // service returned no title, the requested one is shown.
    if (createMode && !ctx.groupFlags.json)
        outputSheetsCreateHints(ctx.err(), session.spreadsheetID, session.url,
                                session.title.empty() ? opts.title : session.title);
    // Flushed before relaying so the hints appear before any response is written to stdout.
    ctx.err().flush();
    Status result = relaySheetsRPCStdio(session, ctx.stdinFd, ctx.stdoutFd);
    // Closed whether the relay succeeded or failed, and the relay's status is returned unchanged.
    session.close();
    return result;
}

}  // namespace

void addGsheetsRPCCommand(cli::Command& gsheets, Context& ctx) {
    auto opts = std::make_shared<SheetsRPCOptions>();
    auto c = std::make_unique<cli::Command>("rpc [<spreadsheet>]",
                                            "Run newline-delimited RPC over stdio for Google Sheets", withDocsHost(kSheetsRPCLong));
    // The argument count depends on --create, so the validator reads the captured options rather
    // than using a fixed count.
    c->args = [opts](cli::Command&, const cli::Args& args) { return validateSheetsRPCArgs(args, *opts); };
    c->silenceUsage = true;
    auto& f = c->flags();
    addLocaleFlag(f, opts->locale);
    f.boolVar(&opts->create, "create", "", false, "Create a new Google Sheet instead of opening an existing one");
    f.stringVar(&opts->title, "title", "", "",
                "Title for a newly created spreadsheet (create mode only, max 1000 characters)");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsRPC(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
