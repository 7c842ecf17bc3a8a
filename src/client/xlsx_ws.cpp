/*
 * Turns the service's HTTP addresses into WebSocket ones: each endpoint's address is built as for
 * a request, parsed, given the matching ws or wss scheme and formatted back.
 */
#include "client/xlsx_ws.h"

#include "platform/url.h"

namespace tolvo::client {

Result<std::string> webSocketURL(const Client& c, std::string_view suffix, const MultiParams& query) {
    auto u = url::parse(serviceURL(c, suffix, query));
    if (!u) return fail(std::move(u.error()).wrap(std::string(kBuildingURL)));
    // The parser lowers the scheme, so HTTPS counts as https.
    if (u->scheme == "http")
        u->scheme = "ws";
    else if (u->scheme == "https")
        u->scheme = "wss";
    return url::format(*u);
}

Result<std::string> StatelessXlsxRPCWebSocketURL(const Client& c) { return webSocketURL(c, "/xlsx/ws"); }

Result<std::string> FilesXlsxRPCWebSocketURL(const Client& c, const std::string& fileID,
                                             const std::string& revisionID, const std::string& hint,
                                             const std::string& locale) {
    // revision and protocol are always sent; for example, an empty hint and locale "fr" add only
    // locale=fr.
    MultiParams q{{"revision", {revisionID}}, {"protocol", {"rpc"}}};
    if (!hint.empty()) q["hint"] = {hint};
    if (!locale.empty()) q["locale"] = {locale};
    return webSocketURL(c, "/files/" + fileID + "/xlsx/ws", q);
}

}  // namespace tolvo::client
