// What the Google Sheets commands share about the account: the credential
// gate, agent mode, the hand-off to a browser, the waits for a connection or
// an authorized spreadsheet, and the connection report of `gsheets status`.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "client/client.h"
#include "cmd/common/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json/value.h"
#include "platform/term.h"

namespace tolvo::cmd {

struct SheetsAuthResult {
    client::Client client;  // the service token as credential, the session's organisation
    std::string jwt;        // the service token; never stored
    std::string orgID;      // saved with the session; may be empty
    std::string mgmtURL;
};

// Google Sheets works with a saved user session only: an API key (flag or
// TOLVO_API_KEY) is refused before anything is read, no session is "not
// authenticated", and any failed exchange is "session expired" with
// config.json left as it was. The organisation comes from the session alone.
Result<SheetsAuthResult> requireSheetsAuth(Context& ctx);

// --json, or no person at the terminal (standard input and output not both
// character devices): print addresses as JSON, open nothing, wait for nothing.
bool sheetsAgentMode(bool json);

// Tells the person where to go, on err: intro, the address to visit by hand,
// the browser (only for a web address: it came from the network), then the
// waiting line.
void handOffToBrowser(std::ostream& err, const std::string& intro, const std::string& address,
                      const std::string& waiting);

// How a wait paces itself: a check every interval until the limit, ended
// early by the cancellation.
struct WaitTiming {
    term::Cancellation cancel;
    std::chrono::nanoseconds interval{std::chrono::seconds(2)};
    std::chrono::nanoseconds limit{std::chrono::minutes(5)};
    term::PollClock clock;
};

// Every 2 seconds for 5 minutes on the context's clock, ended by its interrupt.
WaitTiming interactiveWait(Context& ctx);

// Until the integration is active. A management error with a transient
// status, or any failure that is no management error, is remembered and the
// wait goes on; any other ends it through the status error mapping. At the
// limit: timeoutText, then " (last error: <error>)" when one was remembered.
// Ctrl-C, also during a check, gives "interrupted".
Status waitForActiveConnection(Transport& transport, const std::string& managementURL, const std::string& token,
                               const WaitTiming& timing, const std::string& timeoutText);

// Until the spreadsheet is authorized: as above, but only the "could not
// determine" answer is worth asking again.
Status waitForSheetAuthorized(Transport& transport, const std::string& managementURL, const std::string& token,
                              const std::string& spreadsheetID, const WaitTiming& timing,
                              const std::string& timeoutText);

// The connection report of `gsheets status`.
struct SheetsStatusReport {
    std::string status;  // connected, expired, not_connected, unavailable, unknown
    std::string expiresAt;
    std::string error;
    std::string hint;
};

// Never fails and never stops at the gate: every situation is a report.
SheetsStatusReport inspectSheetsStatus(Context& ctx);

// The --json document, empty members left out.
json::Value sheetsStatusDocument(const SheetsStatusReport& r);

// The human form: the status lines on out, errors and the hint on err.
void printSheetsStatus(std::ostream& out, std::ostream& err, const SheetsStatusReport& r);

}  // namespace tolvo::cmd
