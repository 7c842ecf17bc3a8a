#include "client/management.h"
#include "platform/json/reader.h"

#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "client/request.h"
#include "client/sheets_management.h"
#include "platform/http.h"
#include "platform/json/writer.h"
#include "platform/redact.h"

namespace tolvo::client {

namespace {

// A token or a list of organisations: a few kilobytes. A megabyte leaves
// room for thousands of organisations and stops a runaway reply early.
constexpr std::uint64_t kMaxManagementReplyBytes = std::uint64_t(1) << 20;

// Another status than 200: "HTTP <status>", nothing of the body, with the
// service's error code kept for telling its own refusals from a proxy's.
Error statusOnly(int status, std::string_view body, std::string_view) {
    return Error::of<ManagementStatusError>(status, parseManagementAPIError(status, body).code);
}

}  // namespace

Client managementClient(Transport& transport, const std::string& authorization, std::chrono::milliseconds limit) {
    Client c = plainClient(transport, limit);
    c.maxReplyBytes = kMaxManagementReplyBytes;
    // "Bearer <token>" or "ApiKey <key>": the credential after the scheme
    // never appears in a message built from a reply.
    if (auto sp = authorization.find(' '); sp != std::string::npos) {
        c.authScheme = authorization.substr(0, sp);
        c.apiKey = authorization.substr(sp + 1);
    } else {
        c.authScheme.clear();
        c.apiKey = authorization;
    }
    return c;
}

Result<RawResponse> send(Transport& transport, const ManagementRequest& m, std::chrono::milliseconds limit) {
    Client c = managementClient(transport, m.authorization, limit);
    TRY_ASSIGN(HttpRequest req, buildRequest(c, m.method, m.url, m.jsonBody));
    return c.send(std::move(req));
}

namespace {

Result<RawResponse> get(Transport& transport, const std::string& url, std::string authorization) {
    return expectOK(send(transport, {"GET", url, std::move(authorization), std::nullopt}, kManagementTimeout),
                    statusOnly);
}

// In the words of the program's records, so every decoding failure reads alike.
constexpr json::MemberReader reader(json::kTypeMustBeMessage);

// The body as a document. Replies here carry credentials: a parse failure
// quotes nothing of it.
Result<json::Value> parseBody(const std::string& body) { return json::parseDocument(body); }

}  // namespace

Result<std::string> exchangeSessionForJWT(Transport& transport, const std::string& managementURL,
                                          const std::string& sessionToken) {
    TRY_ASSIGN(RawResponse resp, get(transport, managementURL + "/v0/auth/token", "Bearer " + sessionToken));
    TRY_ASSIGN(json::Value doc, parseBody(resp.body));
    std::string token;
    TRY_ASSIGN(bool present, reader.object(doc, {}));
    if (present) TRY(reader.string(json::member(doc, "token"), "token", token));
    if (token.empty()) return fail("empty token in response");
    redact::addSecret(token);
    return token;
}

Result<std::vector<OrgEntry>> listOrgs(Transport& transport, const std::string& managementURL,
                                       const std::string& authorization) {
    TRY_ASSIGN(RawResponse resp, get(transport, managementURL + "/v0/orgs", authorization));
    TRY_ASSIGN(json::Value doc, parseBody(resp.body));
    std::vector<OrgEntry> out;
    TRY(reader.object(doc, {}));
    TRY(reader.eachItem(json::member(doc, "data"), "data", [&](const json::Value& item) -> Status {
        if (!json::isObject(item)) return fail(reader.typeError(item, "data", "object"));
        OrgEntry org;
        TRY(reader.string(json::member(item, "id"), "id", org.id));
        TRY(reader.string(json::member(item, "name"), "name", org.name));
        out.push_back(std::move(org));
        return {};
    }));
    return out;
}

// ---------------------------------------------------------------- sign-in

namespace {

constexpr const char* kClientID = "tolvo-cli";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";


// An integer member; one above the int64 range reads as its maximum: a
// reply asking for centuries must not wrap round to a negative wait.
Status saturatedInteger(const json::Value& v, json::Field field, std::int64_t& out) {
    if (v.kind() == json::Value::Kind::Uint) {
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        out = v.asUint() > top ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v.asUint());
        return {};
    }
    return reader.integer(v, field, out);
}

Result<DeviceCodeResponse> decodeDeviceCode(const std::string& body) {
    TRY_ASSIGN(json::Value doc, parseBody(body));
    DeviceCodeResponse out;
    TRY(reader.object(doc, {}));
    TRY(reader.string(json::member(doc, "device_code"), "device_code", out.deviceCode));
    TRY(reader.string(json::member(doc, "user_code"), "user_code", out.userCode));
    TRY(reader.string(json::member(doc, "verification_uri"), "verification_uri", out.verificationURI));
    TRY(reader.string(json::member(doc, "verification_uri_complete"), "verification_uri_complete",
                      out.verificationURIComplete));
    TRY(saturatedInteger(json::member(doc, "expires_in"), "expires_in", out.expiresIn));
    TRY(saturatedInteger(json::member(doc, "interval"), "interval", out.interval));
    return out;
}

}  // namespace

Result<DeviceCodeResponse> requestDeviceCode(Transport& transport, const std::string& managementURL) {
    TRY_ASSIGN(std::string body, jsonBody(json::Value::map().set("client_id", kClientID)),
               "failed to request device code: %w");
    TRY_ASSIGN(RawResponse resp,
               send(transport, {"POST", managementURL + "/v0/auth/device/code", "", std::move(body)},
                    kSignInTimeout),
               "failed to request device code: %w");
    if (resp.statusCode != 200)
        return fail(fmt::format("failed to request device code (HTTP {}): {}", resp.statusCode,
                                redact::replyText(resp.body)));
    TRY_ASSIGN(DeviceCodeResponse out, decodeDeviceCode(resp.body), "failed to parse device code response: %w");
    // Whoever holds it can finish this sign-in: a reply that echoes it
    // must not show it.
    redact::addSecret(out.deviceCode);
    return out;
}

Result<TokenPollResult> pollToken(Transport& transport, const std::string& managementURL,
                                  const std::string& deviceCode) {
    TRY_ASSIGN(std::string body,
               jsonBody(json::Value::map()
                            .set("client_id", kClientID)
                            .set("device_code", deviceCode)
                            .set("grant_type", kDeviceGrant)),
               "failed to poll for token: %w");
    TRY_ASSIGN(RawResponse resp,
               send(transport, {"POST", managementURL + "/v0/auth/device/token", "", std::move(body)},
                    kSignInTimeout),
               "failed to poll for token: %w");

    if (resp.statusCode == 200) {
        TokenPollResult out{TokenPoll::Done, {}};
        auto decoded = [&]() -> Status {
            TRY_ASSIGN(json::Value doc, parseBody(resp.body));
            TRY(reader.object(doc, {}));
            TRY(reader.string(json::member(doc, "access_token"), "access_token", out.accessToken));
            // Saved, it would be a sign-in that sends an empty credential.
            if (out.accessToken.empty()) return fail("no access_token");
            return {};
        }();
        if (!decoded) return fail(std::move(decoded).error().wrap("failed to parse token response: %w"));
        return out;
    }

    // Anything but a grant error object is quoted whole: it came from
    // something other than the sign-in endpoint (a proxy, a server fault).
    std::string code, description;
    auto decoded = [&]() -> Status {
        TRY_ASSIGN(json::Value doc, parseBody(resp.body));
        TRY(reader.object(doc, {}));
        TRY(reader.string(json::member(doc, "error"), "error", code));
        TRY(reader.string(json::member(doc, "error_description"), "error_description", description));
        return {};
    }();
    if (!decoded)
        return fail(fmt::format("unexpected response (HTTP {}): {}", resp.statusCode, redact::replyText(resp.body)));
    if (code == "authorization_pending") return TokenPollResult{TokenPoll::Pending, {}};
    if (code == "slow_down") return TokenPollResult{TokenPoll::SlowDown, {}};
    if (code == "access_denied") return failCoded("login_denied", "login denied by user");
    if (code == "expired_token") return failCoded("login_expired", "code expired, please run 'tolvo auth login' again");
    return fail("authorization failed: " + redact::replyText(code + " — " + description));
}

Result<SessionResponse> getSession(Transport& transport, const std::string& managementURL,
                                   const std::string& sessionToken, std::chrono::milliseconds timeout) {
    Client c = managementClient(transport, "Bearer " + sessionToken, timeout);
    TRY_ASSIGN(HttpRequest req, buildRequest(c, "GET", managementURL + "/v0/auth/get-session"),
               "invalid management API URL: %w");
    TRY_ASSIGN(RawResponse resp, expectOK(c.send(std::move(req)), statusOnly));
    TRY_ASSIGN(json::Value doc, parseBody(resp.body));
    SessionResponse out;
    TRY(reader.object(doc, {}));
    const json::Value& user = json::member(doc, "user");
    TRY_ASSIGN(bool hasUser, reader.object(user, "user"));
    if (hasUser) TRY(reader.string(json::member(user, "email"), "email", out.email));
    return out;
}

Status signOut(Transport& transport, const std::string& managementURL, const std::string& sessionToken) {
    TRY(send(transport, {"POST", managementURL + "/v0/auth/sign-out", "Bearer " + sessionToken, std::nullopt},
             kManagementTimeout));
    return {};
}

}  // namespace tolvo::client
