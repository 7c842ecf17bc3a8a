/*
 * Implements the organisation-scoped spreadsheet operations of the document service: script runs,
 * lint, render, sheet creation and the RPC WebSocket address. Each one first needs the client to
 * carry an organisation id. Each one then addresses the spreadsheet under "/gsheets/<id>", with
 * the id escaped as a single path segment. Replies go to the record parsers, and parse failures
 * are wrapped in a phrase per operation.
 */
#include "client/sheets_ops.h"

#include "client/xlsx_ws.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace tolvo::client {

namespace {

Status requireOrg(const Client& c) {
    // Checked before any request is built, so a client with no organisation never sends anything.
    if (c.orgID.empty()) return fail(std::string(kSheetsNeedOrg));
    return {};
}

bool unreservedInPath(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.' || ch == '~';
}

// "/gsheets/<id><rest>", under /v0/orgs/<org> once the client adds it.
std::string sheetSuffix(std::string_view id, std::string_view rest) {
    return "/gsheets/" + sheetsPathSegment(id) + std::string(rest);
}

}  // namespace

std::string sheetsPathSegment(std::string_view id) {
    static const char* const kHex = "0123456789ABCDEF";
    // Curl resolves unescaped dot segments, so "." and ".." travel escaped.
    const bool dotsOnly = !id.empty() && id.find_first_not_of('.') == std::string_view::npos && id.size() <= 2;
    std::string out;
    for (char raw : id) {
        const auto ch = static_cast<unsigned char>(raw);
        if (unreservedInPath(ch) && !(dotsOnly && ch == '.')) {
            out += raw;
        } else {
            // Every other byte is escaped as two upper-case hex digits, so "/" (0x2F) becomes
            // "%2F" and cannot split the segment.
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 0x0F];
        }
    }
    return out;
}

Result<ExecResponse> GSheetsExec(Client& c, const std::string& spreadsheetID, const ExecArgs& args) {
    TRY(requireOrg(c));
    ExecRequest req;
    req.code = args.code;
    req.input = args.input;
    req.filename = args.filename;
    req.title = args.title;
    req.locale = args.locale;
    req.timeoutMS = args.timeoutMS;
    req.maxOutputChars = args.maxOutputChars;
    // Encoded once, outside the builder. Each request the builder makes carries the same text.
    TRY_ASSIGN(std::string text, json::jsonCompactString(req.toJSON()), "marshaling request: %w");
    // The reply is read by the exec record's own reader so that the
    // script's result keeps its bytes.
    const std::string url = c.baseURL + c.buildPath("v0", sheetSuffix(spreadsheetID, "/exec"));
    // The script may run as long as it was given: the answer is waited for
    // that long and a margin, silences in between bounded as ever.
    TRY_ASSIGN(RawResponse resp, expectOKOrCreated(c.doOnce([&]() -> Result<HttpRequest> {
                   TRY_ASSIGN(HttpRequest r, buildRequest(c, "POST", url, text, kJSONContentType));
                   r.pace = Pace::Transfer;
                   r.answerWait = scriptAnswerWait(c, args.timeoutMS);
                   return r;
               })));
    return parseReply(parseExecResponse(resp.body), "parsing response: %w");
}

Result<LintResponse> GSheetsLint(Client& c, const std::string& spreadsheetID, const MultiParams& query) {
    TRY(requireOrg(c));
    // Query values go out in list order, under keys in ascending order.
    TRY_ASSIGN(RawResponse resp, get(c, sheetSuffix(spreadsheetID, "/lint"), query));
    return parseReply(parseLintResponse(resp.body), "parsing lint response: %w");
}

Result<RenderResult> GSheetsRender(Client& c, const std::string& spreadsheetID, const SingleParams& params) {
    TRY(requireOrg(c));
    // Each render parameter is sent as a list of one. The body and its content type are returned
    // as they arrive, without parsing.
    TRY_ASSIGN(RawResponse resp, get(c, sheetSuffix(spreadsheetID, "/render"), multi(params)));
    return RenderResult{std::move(resp.body), std::move(resp.contentType)};
}

Result<CreateGoogleSheetResponse> CreateGoogleSheet(Client& c, const std::string& title) {
    TRY(requireOrg(c));
    const json::Value body = json::Value::map().set("title", title);
    json::Value reply;
    // An empty title sends no body at all, rather than a body with an empty title.
    TRY(c.doJSONRequestWith(&Client::doOnce, "POST", c.buildPath("v0", "/gsheets"),
                            title.empty() ? nullptr : &body, &reply));
    CreateGoogleSheetResponse out;
    // A reply that is not a JSON object fails before any member is read.
    if (!json::isObject(reply)) return fail("parsing response: expected an object");
    constexpr json::MemberReader reader(json::kTypeMustBeMessage);
    TRY(reader.string(json::member(reply, "spreadsheet_id"), "spreadsheet_id", out.spreadsheetID),
        "parsing response: %w");
    TRY(reader.string(json::member(reply, "title"), "title", out.title), "parsing response: %w");
    TRY(reader.string(json::member(reply, "url"), "url", out.url), "parsing response: %w");
    return out;
}

Result<std::string> GSheetsRPCWebSocketURL(const Client& c) {
    TRY(requireOrg(c));
    // Uses the same organisation check as the HTTP operations, so an address is only ever built
    // for an organisation client.
    return webSocketURL(c, "/gsheets/ws");
}

}  // namespace tolvo::client
