// Addresses of the service's RPC WebSocket endpoints. No request is made
// here: the commands dial them (cmd/common/rpc).
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"
#include "client/request.h"
#include "platform/error.h"

namespace tolvo::client {

// baseURL + buildPath("v0", suffix) with the query, parsed ("building URL:
// %w" when it does not parse), its http scheme turned into ws and https
// into wss; any other scheme is kept.
Result<std::string> webSocketURL(const Client& c, std::string_view suffix, const MultiParams& query = {});

// The stateless workbook session: {prefix}/xlsx/ws.
Result<std::string> StatelessXlsxRPCWebSocketURL(const Client& c);

// The files-backed session on an uploaded revision:
// {prefix}/files/{fileID}/xlsx/ws?hint=..&locale=..&protocol=rpc&revision=..
// (hint and locale only when not empty).
Result<std::string> FilesXlsxRPCWebSocketURL(const Client& c, const std::string& fileID,
                                             const std::string& revisionID, const std::string& hint,
                                             const std::string& locale);

}  // namespace tolvo::client
