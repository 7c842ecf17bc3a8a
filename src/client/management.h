// The management-service calls: the two credential resolution needs, and
// the device-code sign-in, session and sign-out calls. Each is one request
// through the same builder and sender as the service's (client/request.h),
// with a limit for the whole exchange (10 seconds, 30 for the sign-in
// exchanges): never retried, no cookies, replies held to 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tolvo::client {

// A management reply with another status than the call accepts. The text
// is "HTTP <status>" and nothing of the body.
class ManagementStatusError final : public Cause {
public:
    ManagementStatusError(int status, std::string errorCode)
        : statusCode(status), serviceCode(std::move(errorCode)) {}
    std::string text() const override { return "HTTP " + std::to_string(statusCode); }

    int statusCode;
    // The code of the management service's own error record ({"error":
    // {"code", "message"}}); empty when the body held none, as an answer
    // from a proxy or gateway in front of the service does.
    std::string serviceCode;
};

// One management request: method, URL, the Authorization value (none when
// empty) and a JSON body (none when absent).
struct ManagementRequest {
    std::string method;
    std::string url;
    std::string authorization;
    std::optional<std::string> jsonBody;
};

// Sends it once with the program's User-Agent, the reply capped at 1 MiB and
// the credential after the Authorization scheme kept out of every message
// built from a reply. Any status is a success here; a request that cannot be
// built and a failed exchange come back unwrapped.
Result<RawResponse> send(Transport& transport, const ManagementRequest& m, std::chrono::milliseconds limit);

// The client of one management exchange (plainClient with the 1 MiB reply
// cap and the credential of authorization, "<scheme> <credential>").
Client managementClient(Transport& transport, const std::string& authorization, std::chrono::milliseconds limit);

struct OrgEntry {
    std::string id;
    std::string name;
};

// GET <managementURL>/v0/auth/token with "Bearer <sessionToken>": the
// short-lived service token. Another status fails with a
// ManagementStatusError.
Result<std::string> exchangeSessionForJWT(Transport& transport, const std::string& managementURL,
                                          const std::string& sessionToken);

// GET <managementURL>/v0/orgs with the given Authorization value ("ApiKey
// <key>" or "Bearer <service token>"): the organisations, first one the
// default. Another status fails with a ManagementStatusError.
Result<std::vector<OrgEntry>> listOrgs(Transport& transport, const std::string& managementURL,
                                       const std::string& authorization);

// ---------------------------------------------------------------- sign-in

// Limit of each sign-in exchange (device code, token poll, get-session
// during sign-in); status and sign-out use the 10-second one.
inline constexpr std::chrono::seconds kSignInTimeout{30};
inline constexpr std::chrono::seconds kManagementTimeout{10};

// What POST /v0/auth/device/code answers. Integers above the int64 range
// read as its maximum rather than wrapping round.
struct DeviceCodeResponse {
    std::string deviceCode;  // a secret of this sign-in: never shown
    std::string userCode;
    std::string verificationURI;
    std::string verificationURIComplete;
    std::int64_t expiresIn = 0;  // seconds
    std::int64_t interval = 0;   // seconds
};

// POST <managementURL>/v0/auth/device/code with {"client_id":"tolvo-cli"}.
// The device code is registered with the redactor.
// Fails with "failed to request device code: <cause>", "failed to request
// device code (HTTP <status>): <body>" or "failed to parse device code
// response: <cause>".
Result<DeviceCodeResponse> requestDeviceCode(Transport& transport, const std::string& managementURL);

enum class TokenPoll {
    Pending,   // authorization_pending
    SlowDown,  // slow_down: later waits grow by 5 seconds
    Done,      // the session token came
};

struct TokenPollResult {
    TokenPoll state = TokenPoll::Pending;
    std::string accessToken;  // the session token, when Done
};

// One POST <managementURL>/v0/auth/device/token with the device-code grant.
// A refusal other than pending or slow_down fails with its sentence ("login
// denied by user", "code expired, please run 'tolvo auth login' again",
// "authorization failed: <error> — <description>", redacted and cut like
// every reply text); an approval without a token, with "failed to parse
// token response: no access_token"; a reply that is not a grant error, with
// "unexpected response (HTTP <status>): <body>"; a failed
// exchange, with "failed to poll for token: <cause>" (the cause still
// inspectable, so a Ctrl-C can be told apart).
Result<TokenPollResult> pollToken(Transport& transport, const std::string& managementURL,
                                  const std::string& deviceCode);

struct SessionResponse {
    std::string email;  // "user.email"; may be empty
};

// GET <managementURL>/v0/auth/get-session with "Bearer <sessionToken>".
// "invalid management API URL: <cause>" when no request can be built;
// another status fails with a ManagementStatusError; transport and decoding failures
// unchanged.
Result<SessionResponse> getSession(Transport& transport, const std::string& managementURL,
                                   const std::string& sessionToken, std::chrono::milliseconds timeout);

// POST <managementURL>/v0/auth/sign-out with "Bearer <sessionToken>" and an
// empty body, 10-second limit. Fails only when nothing could be sent; the
// reply's status is not examined.
Status signOut(Transport& transport, const std::string& managementURL, const std::string& sessionToken);

}  // namespace tolvo::client
