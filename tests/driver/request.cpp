// tolvo-driver request: sends one request through the service client's
// pipeline so end-to-end tests can watch retries, pauses and errors against
// the emulator.
//
//   tolvo-driver request [--once] [--stateful] [--key K] [--org O] [--ua UA]
//                        [--json-body TEXT | --file-body PATH] [--attempts N]
//                        [--timeout-ms N] BASE_URL METHOD SUFFIX
//
// --stateful builds the client as a files-backed command would (revision
// cache and persistent cookie jar); the default is a stateless client.
//
// SUFFIX goes through buildPath("v0", SUFFIX); "!/path" sends /path as is.
// --file-body streams a local file as the body (typed by its extension)
// through a builder of its own, as the upload endpoints do.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_error.h"
#include "client/client.h"
#include "cmd/common/context.h"
#include "cmd/common/exit.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "driver.h"
#include "platform/media_type.h"

namespace {

int usage(std::string_view why) {
    std::cerr << "tolvo-driver: " << why << "\n"
              << "usage: tolvo-driver request [--once] [--stateful] [--key K] [--org O] [--ua UA]\n"
                 "                            [--json-body TEXT | --file-body PATH] [--attempts N]\n"
                 "                            [--timeout-ms N] BASE_URL METHOD SUFFIX\n";
    return 2;
}

std::optional<long long> parseInt(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A body streamed from disk, reopened by the transport on every attempt.
tolvo::Status sendFile(tolvo::client::Client& c, tolvo::client::Runner run, const std::string& method,
                       const std::string& path, const std::string& file, tolvo::json::Value& reply) {
    using namespace tolvo;
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return fail("reading " + file + ": " + ec.message());
    auto build = [&]() -> Result<HttpRequest> {
        TRY_ASSIGN(HttpRequest req, newRequest(method, c.baseURL + path));
        req.body = FileBody{file, size};
        req.setHeader("Content-Type", media_type::detectContentType(file));
        c.setCommonHeaders(req);
        return req;
    };
    TRY_ASSIGN(client::RawResponse resp, (c.*run)(build));
    if (resp.statusCode != 200 && resp.statusCode != 201)
        return fail(Error::of<client::APIError>(client::parseAPIError(resp.statusCode, resp.body, resp.retryAfter)));
    TRY_ASSIGN(reply, json::parseDocument(resp.body), "parsing response: %w");
    return {};
}

}  // namespace

int driverRequest(const std::vector<std::string_view>& args) {
    using namespace tolvo;

    bool once = false;
    bool stateful = false;
    std::string key, org, ua;
    std::optional<std::string> jsonBody, fileBody;
    std::optional<long long> attempts, timeoutMs;
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return std::string(args[++i]);
        };
        if (a == "--once") {
            once = true;
        } else if (a == "--stateful") {
            stateful = true;
        } else if (a == "--key" || a == "--org" || a == "--ua" || a == "--json-body" || a == "--file-body" ||
                   a == "--attempts" ||
                   a == "--timeout-ms") {
            auto v = value();
            if (!v) return usage(std::string(a) + " needs a value");
            if (a == "--key") key = *v;
            else if (a == "--org") org = *v;
            else if (a == "--ua") ua = *v;
            else if (a == "--json-body") jsonBody = *v;
            else if (a == "--file-body") fileBody = *v;
            else {
                auto n = parseInt(*v);
                if (!n) return usage(std::string(a) + " needs an integer");
                (a == "--attempts" ? attempts : timeoutMs) = n;
            }
        } else if (a.starts_with("--")) {
            return usage("unknown flag " + std::string(a));
        } else {
            positional.emplace_back(a);
        }
    }
    if (positional.size() != 3) return usage("want BASE_URL METHOD SUFFIX");
    if (jsonBody && fileBody) return usage("--json-body and --file-body exclude each other");

    // The transport a command would get: a files-backed client keeps cookies.
    cmd::Context ctx;
    client::Client c = client::newClient(
        {.baseURL = positional[0], .apiKey = key, .orgID = org, .stateless = !stateful,
         .transport = ctx.newTransport(stateful ? cmd::TransportUse::ServiceWithCookies : cmd::TransportUse::Service)});
    if (!ua.empty()) c.userAgent = ua;
    if (attempts) c.maxAttempts = static_cast<int>(*attempts);
    if (timeoutMs) c.requestTimeout = std::chrono::milliseconds(*timeoutMs);

    std::optional<json::Value> body;
    if (jsonBody) {
        auto parsed = json::parseDocument(*jsonBody);
        if (!parsed) return usage("--json-body is not JSON");
        body = std::move(*parsed);
    }
    const std::string& suffix = positional[2];
    std::string path = suffix.starts_with("!") ? suffix.substr(1) : c.buildPath("v0", suffix);

    json::Value reply;
    client::Runner run = once ? &client::Client::doOnce : &client::Client::doWithRetry;
    Status st;
    if (fileBody) {
        st = sendFile(c, run, positional[1], path, *fileBody, reply);
    } else {
        st = c.doJSONRequestWith(run, positional[1], path, body ? &*body : nullptr, &reply);
    }
    if (!st) return cmd::reportError(st.error(), std::cerr);
    if (auto printed = json::jsonPrintTo(std::cout, reply); !printed) return cmd::reportError(printed.error(), std::cerr);
    return 0;
}
