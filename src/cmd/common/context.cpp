/*
 * Builds the run context's defaults and its lazily made shared pieces. The constructor wires the
 * real wall and steady clocks, a sleep that Ctrl-C ends, the curl transport factory and the real
 * WebSocket dialer, and points output at std::cout and std::cerr. settings() and plainTransport()
 * are made on first call and cached, so settings are read only after flags are parsed.
 * newServiceClient builds a fresh client on each call from those settings.
 */
#include "cmd/common/context.h"

#include <iostream>

#include "client/cookies.h"
#include "client/user_agent.h"
#include "platform/cancel.h"

namespace tolvo::cmd {

namespace {

// Every call makes a new curl transport; only ServiceWithCookies gets the persistent jar, and when
// no jar can be made the transport just runs without one.
std::shared_ptr<Transport> curlTransport(TransportUse use) {
    auto curl = std::make_shared<CurlTransport>();
    // The cookie jar hooks into the curl engine; only a files-backed client
    // keeps cookies beyond the process.
    if (use == TransportUse::ServiceWithCookies)
        if (auto jar = client::newDefaultPersistentCookieJar()) curl->setCookieHook(jar);
    return curl;
}

}  // namespace

Context::Context()
    : now([] { return std::chrono::system_clock::now(); }),
      steadyNow([] { return std::chrono::steady_clock::now(); }),
      sleep([](std::chrono::nanoseconds d) { return interruptibleSleep(d); }),
      cancellation([] { return term::Cancellation::interrupt(); }),
      newTransport(curlTransport),
      dialWebSocket([](const std::string& url, const websocket::DialOptions& options) {
          return websocket::Connection::dial(url, options);
      }),
      out_(&std::cout),
      err_(&std::cerr) {}

const Settings& Context::settings() {
    if (!settings_) settings_ = resolveSettings(rootFlags, env);
    return *settings_;
}

Transport& Context::plainTransport() {
    if (!plain_) plain_ = newTransport(TransportUse::Plain);
    return *plain_;
}

client::Client Context::newServiceClient(const std::string& token, const std::string& orgID, bool stateless) {
    client::Client c = client::newClient(
        {.baseURL = settings().apiURL,
         .apiKey = token,
         .orgID = orgID,
         .stateless = stateless,
         .userAgent = client::cliUserAgent(),
         .transport = newTransport(stateless ? TransportUse::Service : TransportUse::ServiceWithCookies)});
    // The client takes this context's sleep and clock, so a test that replaces them on the context
    // also controls the client's waits and Retry-After arithmetic.
    c.sleep = sleep;
    c.now = now;
    c.requestTimeout = settings().transferDeadline;
    return c;
}

}  // namespace tolvo::cmd
