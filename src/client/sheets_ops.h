// The document service's Google Sheets operations: scripts, lint, render and
// creation of a spreadsheet named by its Google id, always inside the
// client's organisation.
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"
#include "client/request.h"
#include "client/workbook.h"
#include "platform/error.h"

namespace tolvo::client {

struct CreateGoogleSheetResponse {
    std::string spreadsheetID;
    std::string title;
    std::string url;
};

// Every operation fails with this, before any request, without an organisation.
inline constexpr std::string_view kSheetsNeedOrg =
    "Google Sheets operations require a selected organization: run 'tolvo auth login --org <id>' (or set "
    "TOLVO_ORG)";

// The id as exactly one path segment: everything but letters, digits, "-",
// "_", "." and "~" percent-escaped, and a segment of dots alone ("." or "..")
// escaped too, so that no id can lead the request to another endpoint.
std::string sheetsPathSegment(std::string_view id);

// POST /v0/orgs/{org}/gsheets/{id}/exec; one attempt; 200 or 201.
Result<ExecResponse> GSheetsExec(Client& c, const std::string& spreadsheetID, const ExecArgs& args);
// GET /v0/orgs/{org}/gsheets/{id}/lint with the query; retried; 200 only.
Result<LintResponse> GSheetsLint(Client& c, const std::string& spreadsheetID, const MultiParams& query);
// GET /v0/orgs/{org}/gsheets/{id}/render with the query; retried; 200 only.
Result<RenderResult> GSheetsRender(Client& c, const std::string& spreadsheetID, const SingleParams& params);
// POST /v0/orgs/{org}/gsheets; one attempt; 200 or 201. An empty title sends
// no body at all and the service picks the title.
Result<CreateGoogleSheetResponse> CreateGoogleSheet(Client& c, const std::string& title);
// The spreadsheet RPC endpoint's WebSocket address; no request is made.
Result<std::string> GSheetsRPCWebSocketURL(const Client& c);

}  // namespace tolvo::client
