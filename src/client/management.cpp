#include "client/management.h"
#include "platform/json/reader.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/user_agent.h"
#include "platform/http.h"
#include "platform/redact.h"

namespace tolvo::client {

namespace {

constexpr std::chrono::seconds managementTimeout{10};
// A token or a list of organisations: a few kilobytes. A megabyte leaves
// room for thousands of organisations and stops a runaway reply early.
constexpr std::uint64_t kMaxManagementReplyBytes = std::uint64_t(1) << 20;

// Replies here carry credentials, so a decoding failure must not quote the body.
Error decodeError(const std::exception& e) { return Error(json::decodeErrorMessage(e)); }

Result<HttpResponse> get(const std::string& url, std::string authorization) {
    // "Bearer <token>" or "ApiKey <key>": the credential after the scheme.
    if (auto sp = authorization.find(' '); sp != std::string::npos)
        redact::addSecret(std::string_view(authorization).substr(sp + 1));
    TRY_ASSIGN(HttpRequest req, newRequest("GET", url));
    setCLIUserAgent(req);
    req.setHeader("Authorization", std::move(authorization));
    req.maxReplyBytes = kMaxManagementReplyBytes;
    CurlTransport transport;
    return transport.send(req, managementTimeout);
}

// In nlohmann's words, so every decoding failure reads alike.
constexpr json::MemberReader reader(json::kTypeMustBeMessage);

// The body as a document; a parse failure quotes nothing of it.
Result<json::Value> parseBody(const std::string& body) {
    try {
        return json::fromDocument(nlohmann::json::parse(body));
    } catch (const std::exception& e) {
        return fail(decodeError(e));
    }
}

}  // namespace

Result<std::string> exchangeSessionForJWT(const std::string& managementURL, const std::string& sessionToken) {
    TRY_ASSIGN(HttpResponse resp, get(managementURL + "/v0/auth/token", "Bearer " + sessionToken));
    if (resp.status != 200) return fail(fmt::format("HTTP {}", resp.status));
    TRY_ASSIGN(json::Value doc, parseBody(resp.body));
    std::string token;
    TRY_ASSIGN(bool present, reader.object(doc, {}));
    if (present) TRY(reader.string(json::member(doc, "token"), "token", token));
    if (token.empty()) return fail("empty token in response");
    redact::addSecret(token);
    return token;
}

Result<std::vector<orgEntry>> listOrgs(const std::string& managementURL, const std::string& authorization) {
    TRY_ASSIGN(HttpResponse resp, get(managementURL + "/v0/orgs", authorization));
    if (resp.status != 200) return fail(fmt::format("HTTP {}", resp.status));
    TRY_ASSIGN(json::Value doc, parseBody(resp.body));
    std::vector<orgEntry> out;
    TRY(reader.object(doc, {}));
    TRY(reader.eachItem(json::member(doc, "data"), "data", [&](const json::Value& item) -> Status {
        if (!json::isObject(item)) return fail(reader.typeError(item, "data", "object"));
        orgEntry org;
        TRY(reader.string(json::member(item, "id"), "id", org.id));
        TRY(reader.string(json::member(item, "name"), "name", org.name));
        out.push_back(std::move(org));
        return {};
    }));
    return out;
}

}  // namespace tolvo::client
