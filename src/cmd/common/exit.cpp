#include "cmd/common/exit.h"

#include <cerrno>
#include <ostream>

#include "client/api_error.h"
#include "client/management.h"
#include "client/sheets_management.h"
#include "cmd/common/context.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json/writer.h"
#include "platform/library.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/websocket.h"

namespace tolvo::cmd {

namespace {

// The line a person reads, without its newline; empty for an ExitError.
std::string humanLine(const Error& e) {
    if (e.is<ExitError>()) return "";
    if (auto* api = e.as<client::APIError>(); api && api->statusCode == 429) return text::visible(api->text(), true);
    // Whatever the command was doing, the one thing to say is which library
    // is missing or too old.
    if (auto* lib = e.as<library::LibraryError>()) return lib->text();
    // Messages carry the service's words, which must not drive the terminal.
    return text::visible(e.text(), true);
}

// One rule for both services' reply statuses.
std::string statusCode(int status) {
    switch (status) {
    case 400:
    case 422: return "invalid_request";
    case 401: return "unauthenticated";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 429: return "rate_limited";
    default: return "service_error";
    }
}

}  // namespace

std::string errorCode(const Error& e) {
    if (auto* c = e.as<CodedError>()) return c->code;
    if (e.is<InterruptedError>()) return "interrupted";
    if (auto* t = e.as<TransportError>()) {
        switch (t->kind) {
        case TransportError::Kind::Timeout: return "timeout";
        case TransportError::Kind::Cancelled: return "interrupted";
        case TransportError::Kind::TooLarge: return "response_too_large";
        default: return "network_error";
        }
    }
    if (auto* api = e.as<client::APIError>()) return statusCode(api->statusCode);
    if (auto* m = e.as<client::ManagementAPIError>()) return statusCode(m->statusCode);
    if (auto* m = e.as<client::ManagementStatusError>()) return statusCode(m->statusCode);
    if (e.is<client::SheetStatusUnknown>()) return "service_error";
    if (auto* up = e.as<websocket::UpgradeRefused>()) return statusCode(up->status);
    if (e.is<websocket::CloseReceived>()) return "connection_closed";
    if (auto* os = e.as<fs::OSError>()) {
        if (os->err == ENOENT || os->err == ENOTDIR) return "not_found";
        if (os->err == EACCES || os->err == EPERM || os->err == EROFS) return "permission_denied";
        return "io_error";
    }
    if (e.is<fs::DocumentChanged>()) return "file_changed";
    if (e.is<library::LibraryError>()) return "library_missing";
    if (e.is<url::InvalidURL>()) return "invalid_url";
    return "error";
}

json::Value errorObject(const Error& e) {
    const auto* coded = e.as<CodedError>();
    return json::Value::record()
        .set("code", errorCode(e))
        .set("message", humanLine(e))
        .setIfNotEmpty("hint", coded ? coded->hint : std::string());
}

int reportError(const Error& e, std::ostream& err) {
    if (auto* x = e.as<ExitError>()) return x->code;
    err << humanLine(e) << "\n";
    return 1;
}

int reportError(const Error& e, Context& ctx) {
    if (e.is<ExitError>() || !ctx.jsonOutput()) return reportError(e, ctx.err());
    // Standard output first: a program reading both streams sees the
    // document complete by the time the human line arrives.
    json::Value obj = errorObject(e);
    if (ctx.writeJSONFailure)
        (void)ctx.writeJSONFailure(ctx.out(), obj);
    else
        (void)json::jsonPrintTo(ctx.out(), json::Value::record().set("ok", false).set("error", std::move(obj)));
    ctx.out().flush();
    return reportError(e, ctx.err());
}

}  // namespace tolvo::cmd
