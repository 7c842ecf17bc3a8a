/*
 * Produces the --version text: the program's name and version, then the service's version read
 * from its health endpoint. formatVersionDetails never fails; any error from fetchHealthVersion,
 * or a blank reply, becomes "unavailable".
 */
#include "cmd/version.h"

#include <chrono>

#include "client/client.h"
#include "client/request.h"
#include "platform/json/reader.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// Error text for the JSON member reader; the first argument is ignored. Field "meta" with want
// "object" gives "decoding health reply: meta is not an object".
std::string healthTypeError(std::string_view, std::string_view field, std::string_view want) {
    return "decoding health reply: " + std::string(field) + (want == "object" ? " is not an " : " is not a ") +
           std::string(want);
}

}  // namespace

std::string versionDetails(Context& ctx, cli::Command& root) {
    return formatVersionDetails(ctx.plainTransport(), root.displayName(), root.version, ctx.settings().apiURL);
}

std::string formatVersionDetails(Transport& transport, const std::string& name, const std::string& version,
                                 const std::string& baseURL) {
    // A blank name or version falls back to "tolvo" and "dev".
    std::string n = text::trimSpace(name);
    std::string v = text::trimSpace(version);
    if (n.empty()) n = "tolvo";
    if (v.empty()) v = "dev";
    std::string out = n + " version " + v + "\n";
    auto api = fetchHealthVersion(transport, baseURL);
    if (api && !text::trimSpace(*api).empty())
        out += "API version: " + text::visible(*api) + "\n";
    else
        out += "API version: unavailable\n";
    return out;
}

Result<std::string> fetchHealthVersion(Transport& transport, const std::string& baseURL) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    client::Client c = client::plainClient(transport, std::chrono::seconds(5));
    TRY_ASSIGN(HttpRequest req, client::buildRequest(c, "GET", base + "/health"));
    TRY_ASSIGN(client::RawResponse resp, c.send(std::move(req)));
    // Any status other than 200 is an error, even another 2xx.
    if (resp.statusCode != 200) return fail("HTTP " + std::to_string(resp.statusCode));
    TRY_ASSIGN(json::Value doc, json::parseDocument(resp.body), "decoding health reply: %w");
    if (!json::isObject(doc)) return fail("decoding health reply: not an object");
    constexpr json::MemberReader reader({json::documentKindName, healthTypeError});
    std::string version;
    const json::Value& meta = json::member(doc, "meta");
    TRY(reader.object(meta, "meta"));
    // meta must be an object and meta.VERSION a string; a string of only spaces is then rejected
    // below.
    TRY(reader.string(json::member(meta, "VERSION"), "meta.VERSION", version));
    if (text::trimSpace(version).empty()) return fail("missing meta.VERSION in response");
    return version;
}

}  // namespace tolvo::cmd
