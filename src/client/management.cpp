#include "client/management.h"
#include "platform/json_in.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/user_agent.h"
#include "platform/http.h"

namespace tolvo::client {

namespace {

constexpr std::chrono::seconds managementTimeout{10};

// Replies here carry credentials, so a decoding failure must not quote the body.
Error decodeError(const std::exception& e) { return Error(json::decodeErrorMessage(e)); }

Result<HttpResponse> get(const std::string& url, std::string authorization) {
    TRY_ASSIGN(HttpRequest req, newRequest("GET", url));
    setCLIUserAgent(req);
    req.setHeader("Authorization", std::move(authorization));
    CurlTransport transport;
    return transport.send(req, managementTimeout);
}

// In nlohmann's words, so every decoding failure reads alike.
Error notA(const nlohmann::json& v, const char* want) {
    return Error(fmt::format("type must be {}, but is {}", want, v.type_name()));
}

// A string member; absent or null reads as empty.
std::string stringMember(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return it->get<std::string>();  // throws type_error for other kinds
}

}  // namespace

Result<std::string> exchangeSessionForJWT(const std::string& managementURL, const std::string& sessionToken) {
    TRY_ASSIGN(HttpResponse resp, get(managementURL + "/v0/auth/token", "Bearer " + sessionToken));
    if (resp.status != 200) return fail(fmt::format("HTTP {}", resp.status));
    std::string token;
    try {
        auto doc = nlohmann::json::parse(resp.body);
        if (!doc.is_null()) {
            if (!doc.is_object()) return fail(notA(doc, "object"));
            token = stringMember(doc, "token");
        }
    } catch (const std::exception& e) {
        return fail(decodeError(e));
    }
    if (token.empty()) return fail("empty token in response");
    return token;
}

Result<std::vector<orgEntry>> listOrgs(const std::string& managementURL, const std::string& authorization) {
    TRY_ASSIGN(HttpResponse resp, get(managementURL + "/v0/orgs", authorization));
    if (resp.status != 200) return fail(fmt::format("HTTP {}", resp.status));
    std::vector<orgEntry> out;
    try {
        auto doc = nlohmann::json::parse(resp.body);
        if (doc.is_null()) return out;
        if (!doc.is_object()) return fail(notA(doc, "object"));
        auto data = doc.find("data");
        if (data == doc.end() || data->is_null()) return out;
        if (!data->is_array()) return fail(notA(*data, "array"));
        for (const auto& item : *data) {
            if (!item.is_object()) return fail(notA(item, "object"));
            out.push_back({stringMember(item, "id"), stringMember(item, "name")});
        }
    } catch (const std::exception& e) {
        return fail(decodeError(e));
    }
    return out;
}

}  // namespace tolvo::client
