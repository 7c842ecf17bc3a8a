// The pieces of `tolvo auth login` below the handler: the code as people
// read it, the token wait, the organisation choice and the finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/management.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/term.h"

namespace tolvo::cmd {

// The one-time code as shown to people: its first 4 bytes, "-", the rest
// when it is longer than 7 bytes; otherwise unchanged. The hyphen moves back
// to the start of a multibyte character that byte 4 would split.
std::string displayUserCode(const std::string& userCode);

// Where a sign-in talks to its person or agent.
struct LoginIO {
    bool json = false;  // --json: events on out, one compact object per line
    int in = 0;         // read for Enter and the organisation number
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Time as the token wait sees it, so tests can run it without waiting.
using PollClock = term::PollClock;

// Waits for the device grant: one interval (intervalSeconds, at least 5;
// 5 more after each slow_down), then, unless the time is past start plus
// expiresInSeconds, one poll; until a poll brings the session token or
// fails. A wait never runs past that deadline: one that would ends there,
// with the code expired. Ctrl-C, in a wait or during a poll, ends it with
// exactly "interrupted". Values too large for the clock saturate.
Result<std::string> waitForSessionToken(std::int64_t intervalSeconds, std::int64_t expiresInSeconds,
                                        const std::function<Result<client::TokenPollResult>()>& poll,
                                        const PollClock& clock);

// The organisation to save: the wanted one when the account has it; the only
// one; the person's choice (interactive); or, for an agent facing several,
// the session saved alone (with managementURL, its issuer), the choices
// written, and exit status 3.
Result<std::string> selectOrg(const std::vector<client::OrgEntry>& orgs, const std::string& wanted,
                              const std::string& sessionToken, const std::string& managementURL, bool nonInteractive,
                              const LoginIO& io);

// Asks on io.err and reads numbers from io.in until one names an
// organisation; fails when the input ends, and with "interrupted" on Ctrl-C.
Result<std::string> promptOrg(const std::vector<client::OrgEntry>& orgs, const LoginIO& io);

// After approval: the session's e-mail, a service token, the organisations,
// the choice; then config.json holds the session, its organisation and
// managementURL (where it was issued) and nothing else, and the person is
// told.
Status completeLogin(Transport& transport, const std::string& managementURL, const std::string& sessionToken,
                     const std::string& wanted, bool nonInteractive, const LoginIO& io);

}  // namespace tolvo::cmd
