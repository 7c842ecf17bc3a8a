// tolvo-driver auth: resolves the credential and builds the service client
// exactly as a service command does, then prints what the client would
// send, so end-to-end tests can watch credential resolution against the
// emulator.
//
//   tolvo-driver auth [--api-key K] [--api-url U] [--stateless]
//
// The flags stand for the root flags; the environment (TOLVO_API_KEY,
// TOLVO_API_URL, TOLVO_STATELESS, TOLVO_MANAGEMENT_API_URL, the config
// folder variables) is read as a command reads it. Prints one JSON object:
// authorization (the header the client would send, or ""), org_id,
// stateless, base_url, user_agent.
#include <iostream>
#include <string>

#include "cmd/common/context.h"
#include "cmd/common/credentials.h"
#include "cmd/common/exit.h"
#include "driver.h"
#include "platform/json/writer.h"

int driverAuth(const std::vector<std::string_view>& args) {
    using namespace tolvo;
    cmd::Context ctx;
    auto& opts = ctx.rootFlags;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--stateless") {
            opts.stateless = true;
        } else if ((a == "--api-key" || a == "--api-url") && i + 1 < args.size()) {
            (a == "--api-key" ? opts.apiKey : opts.apiURL) = std::string(args[++i]);
        } else {
            std::cerr << "tolvo-driver: unexpected argument " << a << "\n"
                      << "usage: tolvo-driver auth [--api-key K] [--api-url U] [--stateless]\n";
            return 2;
        }
    }

    auto run = [&]() -> Status {
        TRY_ASSIGN(cmd::ResolvedAuth auth, cmd::resolveAuth(ctx));
        client::Client c = cmd::newAPIClient(ctx, auth.token, auth.orgID);
        // The headers the client's own builders would set.
        TRY_ASSIGN(HttpRequest req, newRequest("GET", c.baseURL + "/"));
        c.setCommonHeaders(req);
        const std::string* authorization = req.header("Authorization");
        const std::string* userAgent = req.header("User-Agent");
        json::Value out = json::Value::record();
        out.set("authorization", authorization ? *authorization : std::string());
        out.set("org_id", c.orgID);
        out.set("stateless", c.stateless);
        out.set("base_url", c.baseURL);
        out.set("user_agent", userAgent ? *userAgent : std::string());
        return json::jsonPrintTo(std::cout, out);
    };
    if (auto st = run(); !st) return cmd::reportError(st.error(), std::cerr);
    return 0;
}
