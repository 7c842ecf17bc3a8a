#include "cmd/version.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/user_agent.h"
#include "cmd/common/settings.h"
#include "platform/text.h"

namespace tolvo::cmd {

std::string versionDetails(cli::Command& root) {
    return formatVersionDetails(root.displayName(), root.version, resolveAPIURL());
}

std::string formatVersionDetails(const std::string& name, const std::string& version, const std::string& baseURL) {
    std::string n = text::trimSpace(name);
    std::string v = text::trimSpace(version);
    if (n.empty()) n = "tolvo";
    if (v.empty()) v = "dev";
    std::string out = n + " version " + v + "\n";
    auto api = fetchHealthVersion(baseURL);
    if (api && !text::trimSpace(*api).empty())
        out += "API version: " + *api + "\n";
    else
        out += "API version: unavailable\n";
    return out;
}

Result<std::string> fetchHealthVersion(const std::string& baseURL) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    TRY_ASSIGN(auto req, newRequest("GET", base + "/health"));
    client::setCLIUserAgent(req);
    CurlTransport transport;
    TRY_ASSIGN(auto resp, transport.send(req, std::chrono::seconds(5)));
    if (resp.status != 200) return fail("HTTP " + std::to_string(resp.status));
    std::string version;
    try {
        auto doc = nlohmann::json::parse(resp.body);
        if (!doc.is_object()) return fail("decoding health reply: not an object");
        auto meta = doc.find("meta");
        if (meta != doc.end() && !meta->is_null()) {
            if (!meta->is_object()) return fail("decoding health reply: meta is not an object");
            auto v = meta->find("VERSION");
            if (v != meta->end() && !v->is_null()) {
                if (!v->is_string()) return fail("decoding health reply: meta.VERSION is not a string");
                version = v->get<std::string>();
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("decoding health reply: ") + e.what());
    }
    if (text::trimSpace(version).empty()) return fail("missing meta.VERSION in response");
    return version;
}

}  // namespace tolvo::cmd
