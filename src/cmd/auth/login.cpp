/*
 * Runs the device-code sign-in. runLogin asks the management service for a code and hands its
 * address to the user, either by prompt and browser or, when non-interactive, as a printed or JSON
 * line. It then polls with waitForSessionToken until a session token arrives or the code expires.
 * completeLogin reads the session, trades it for a service token, lists organisations, settles on
 * one through selectOrg and saves the session in the config. A non-interactive run facing several
 * organisations saves the session without one and exits with code 3, so a later run naming one
 * resumes from it. In JSON mode each step is one line on out; human messages go to err.
 */
#include "cmd/auth/login.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "client/management.h"
#include "cmd/auth/auth.h"
#include "cmd/common/credentials.h"
#include "config/config.h"
#include "platform/cancel.h"
#include "platform/json/writer.h"
#include "platform/term.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::cmd {

namespace {

// Filled by the flags in addAuthLoginCommand and read once by runLogin.
struct LoginOptions {
    bool json = false;
    bool noBrowser = false;
    std::string org;
};

const char* const kLoginLong =
    "Start browser-based sign-in with a one-time device code.\n"
    "\n"
    "What happens:\n"
    "  1. The CLI prints a one-time code and opens the verification page.\n"
    "  2. After approval, the CLI exchanges the device code for a session token.\n"
    "  3. If needed, you are prompted to choose an active organization.\n"
    "  4. The session is saved locally for future commands.\n"
    "\n"
    "When stdin is not a terminal (e.g. driven by an agent), or with --json, login\n"
    "runs non-interactively: it prints the verification URL and one-time code up\n"
    "front, does not open a browser, and polls to completion in the same process.\n"
    "Hand the URL/code to a human on another device.\n"
    "\n"
    "With multiple organizations, select one non-interactively via --org <id> or\n"
    "TOLVO_ORG. If neither is set in non-interactive mode, the organization list is\n"
    "emitted and the command exits with code 3 (the session is saved, so a re-run\n"
    "with --org finishes without re-authenticating).\n"
    "\n"
    "In --json mode, stdout is newline-delimited JSON (one object per line), each\n"
    "tagged with a \"type\": device_authorization (the verification URL/code),\n"
    "org_selection_required (exit code 3), login_complete, or login_failed (the\n"
    "last line of a sign-in that failed: {\"error\": {\"code\", \"message\"}}).\n"
    "\n"
    "For non-session, fully unattended use, prefer --api-key or TOLVO_API_KEY.\n"
    "\n"
    "Example:\n"
    "  tolvo auth login\n"
    "  tolvo auth login --json --org org_123";

using Clock = std::chrono::steady_clock;

// A server interval below 5 seconds is raised to 5, and each slow-down answer adds another 5.
constexpr std::int64_t kMinIntervalSeconds = 5;
constexpr std::int64_t kSlowDownSeconds = 5;
const char* const kCodeExpired = "code expired, please run 'tolvo auth login' again";

// Seconds as nanoseconds, held to what the clock can count.
std::chrono::nanoseconds secondsClamped(std::int64_t s) {
    // cap is the largest whole number of seconds that nanoseconds can hold (about 9.2e9). An
    // expires_in of 1e12 seconds becomes cap instead of overflowing the conversion.
    constexpr std::int64_t cap = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    return std::chrono::seconds(std::clamp(s, -cap, cap));
}

// Returns the clock's max or min instead of overflowing, so a huge expiry gives a deadline of
// time_point::max rather than a wrapped, past one.
Clock::time_point addSaturated(Clock::time_point t, std::chrono::nanoseconds d) {
    if (d.count() > 0 && t > Clock::time_point::max() - d) return Clock::time_point::max();
    if (d.count() < 0 && t < Clock::time_point::min() - d) return Clock::time_point::min();
    return t + d;
}

// One event line on out, written at once: an agent reads the address from it
// while this process still polls.
Status emitEvent(const LoginIO& io, json::Value event) {
    // The compact form keeps each event on a single line, which the newline-delimited JSON stream
    // depends on.
    TRY_ASSIGN(std::string line, json::jsonCompactString(event));
    *io.out << line << '\n';
    io.out->flush();
    return {};
}

// One byte of input. The wait covers the input and Ctrl-C together: the
// interrupt handler only sets a flag, so a plain read would sit through it.
// nullopt at the end of the input (a failed read ends it too).
Result<std::optional<char>> readByte(int fd) {
    for (;;) {
        TRY(waitReadable(fd, Clock::time_point::max()));
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        // An interrupted or not-yet-ready read goes back to waiting. Zero bytes (end of input) or
        // any other error ends the input.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return std::nullopt;
    }
}

// One line without its end; nullopt when the input ends before any byte.
Result<std::optional<std::string>> readLine(int fd) {
    // Lines end at '\n' only; input that ends after some bytes returns them as the last line.
    std::string line;
    for (;;) {
        TRY_ASSIGN(std::optional<char> c, readByte(fd));
        if (!c) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (*c == '\n') return line;
        line += *c;
    }
}

// A whole number filling the line (white space around it allowed).
std::optional<std::int64_t> parseChoice(std::string_view line) {
    // std::from_chars rejects a leading '+', so it is stripped first. For example, " +2 " gives 2,
    // while "2x" and "" give nullopt. "-1" parses and is rejected later by promptOrg's range
    // check.
    std::string_view t = text::trim(line, text::kSpaceChars);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// Non-interactive JSON emits one event carrying the raw user code. Non-interactive text prefers
// the complete URI, which needs no typing. Interactive mode shows the hyphenated code, waits for
// one byte (end of input also continues) and then tries the browser unless --no-browser is set.
Status emitHandoff(const client::DeviceCodeResponse& code, bool nonInteractive, bool noBrowser, const LoginIO& io) {
    const std::string shown = displayUserCode(code.userCode);
    if (nonInteractive) {
        if (io.json)
            return emitEvent(io, json::Value::map()
                                     .set("type", "device_authorization")
                                     .set("expires_in", static_cast<long long>(code.expiresIn))
                                     .set("user_code", code.userCode)
                                     .set("verification_uri", code.verificationURI)
                                     .set("verification_uri_complete", code.verificationURIComplete));
        const std::string& address =
            code.verificationURIComplete.empty() ? code.verificationURI : code.verificationURIComplete;
        *io.err << "To sign in, open this URL in a browser:\n  " << text::visible(address) << "\n"
                << "and enter the code: " << text::visible(shown) << "\n";
        io.err->flush();
        return {};
    }
    *io.err << "! First, copy your one-time code: " << text::visible(shown) << "\n"
            << "Press Enter to open " << text::visible(code.verificationURI) << " in your browser...";
    io.err->flush();
    TRY(readByte(io.in));
    if (noBrowser) return {};
    // Only a web address is handed to the browser; when that check or the launch fails, the
    // address is printed instead.
    if (!url::isWebAddress(code.verificationURI) || !term::openBrowser(code.verificationURI)) {
        *io.err << "Could not open browser. Please visit:\n  " << text::visible(code.verificationURI) << "\n";
        io.err->flush();
    }
    return {};
}

Status runLogin(Context& ctx, cli::Command& /*c*/, const cli::Args& /*args*/, const LoginOptions& opts) {
    const std::string managementURL = ctx.settings().managementURL;
    // --json or a stdin that is not a terminal both make the run non-interactive.
    const bool nonInteractive = opts.json || !term::stdinIsTTY();
    // --org takes precedence over the organisation in the settings.
    const std::string wanted = !opts.org.empty() ? opts.org : ctx.settings().org;
    const LoginIO io{opts.json, ctx.stdinFd, &ctx.out(), &ctx.err()};
    Transport& transport = ctx.plainTransport();
    // Whatever ends a sign-in early ends its event stream with one event.
    if (opts.json)
        ctx.writeJSONFailure = [](std::ostream& out, const json::Value& error) {
            return emitEvent(LoginIO{.json = true, .out = &out},
                             json::Value::map().set("type", "login_failed").set("error", error));
        };

    TRY(checkAPIURL(ctx));

    // An earlier agent run stopped at the organisation choice: finish it
    // without a new code. A session the service no longer accepts starts
    // over, silently; one issued by another management service is not
    // shown to this one.
    if (nonInteractive && !wanted.empty()) {
        // This needs a saved token with no organisation (the state selectOrg leaves before exiting
        // with 3) whose saved management address passes checkSessionAddress. Success, or any
        // failure other than a rejected saved session, is returned as is; a rejected session falls
        // through to a new device code.
        if (auto cfg = config::Load(); cfg && !cfg->sessionToken.empty() && cfg->sessionOrgID.empty() &&
                                       checkSessionAddress(ctx, *cfg)) {
            auto done = completeLogin(transport, managementURL, cfg->sessionToken, wanted, true, io);
            if (done || !isInvalidSavedSessionError(done.error())) return done;
        }
    }

    TRY_ASSIGN(client::DeviceCodeResponse code, client::requestDeviceCode(transport, managementURL));
    TRY(emitHandoff(code, nonInteractive, opts.noBrowser, io));
    *io.err << "Waiting for authorization...\n";
    io.err->flush();
    // The closure re-polls with the same device code each round, and the clock and sleep come from
    // ctx, so the wait runs on whatever clock the Context supplies.
    TRY_ASSIGN(std::string sessionToken,
               waitForSessionToken(
                   code.interval, code.expiresIn,
                   [&] { return client::pollToken(transport, managementURL, code.deviceCode); },
                   PollClock{ctx.steadyNow, ctx.sleep}));
    return completeLogin(transport, managementURL, sessionToken, wanted, nonInteractive, io);
}

}  // namespace

std::string displayUserCode(const std::string& userCode) {
    // Codes of 7 bytes or fewer are shown unchanged; "ABCDEFGH" becomes "ABCD-EFGH". The split
    // steps back over UTF-8 continuation bytes, so if byte 4 is the second byte of a two-byte
    // character starting at byte 3, the hyphen goes before byte 3.
    if (userCode.size() <= 7) return userCode;
    // Back to the start of the character that byte 4 falls in, so the hyphen
    // splits no character; text that is not UTF-8 there is split at byte 4.
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(userCode[i]) & 0xC0) == 0x80; };
    std::size_t at = 4;
    while (at > 1 && continuation(at)) --at;
    if (continuation(at)) at = 4;
    return userCode.substr(0, at) + "-" + userCode.substr(at);
}

Result<std::string> waitForSessionToken(std::int64_t intervalSeconds, std::int64_t expiresInSeconds,
                                        const std::function<Result<client::TokenPollResult>()>& poll,
                                        const PollClock& clock) {
    std::int64_t interval = std::max(intervalSeconds, kMinIntervalSeconds);
    // The deadline is fixed once from the first reading of the clock plus expires_in, saturated.
    const Clock::time_point deadline = addSaturated(clock.now(), secondsClamped(expiresInSeconds));
    // A cancelled sleep becomes InterruptedError; any other sleep failure is passed on.
    auto sleepFor = [&](std::chrono::nanoseconds d) -> Status {
        if (auto slept = clock.sleep(d); !slept) {
            if (isCancellation(slept.error())) return failWith<InterruptedError>();
            return fail(std::move(slept).error());
        }
        return {};
    };
    for (;;) {
        // A wait that would end past the deadline could only end in the
        // expiry: it ends at the deadline instead (a server's interval of
        // years must not outlast a code of seconds).
        const Clock::time_point now = clock.now();
        // For example, with interval 5 and 3 seconds left, the loop sleeps 3 and fails with
        // login_expired without polling again. A deadline already past fails at once with no
        // sleep.
        if (addSaturated(now, secondsClamped(interval)) > deadline) {
            if (deadline > now) TRY(sleepFor(deadline - now));
            return failCoded("login_expired", kCodeExpired);
        }
        TRY(sleepFor(secondsClamped(interval)));
        // Checked again after sleeping because the sleep can overrun the deadline.
        if (clock.now() > deadline) return failCoded("login_expired", kCodeExpired);
        auto polled = poll();
        if (!polled) {
            // A Ctrl-C that lands during the request ends the wait like one
            // between requests.
            if (isCancellation(polled.error())) return failWith<InterruptedError>();
            return fail(std::move(polled).error());
        }
        // Done ends the wait with the token. SlowDown lengthens every later wait by 5 seconds,
        // saturating at the int64 maximum. Pending keeps the interval.
        switch (polled->state) {
        case client::TokenPoll::Done:
            return std::move(polled->accessToken);
        case client::TokenPoll::SlowDown:
            interval = interval > std::numeric_limits<std::int64_t>::max() - kSlowDownSeconds
                           ? std::numeric_limits<std::int64_t>::max()
                           : interval + kSlowDownSeconds;
            break;
        case client::TokenPoll::Pending:
            break;
        }
    }
}

// Organisations are listed from 1, and the prompt repeats until a valid number arrives. With 3
// organisations, "0", "4" or "abc" reprints the range message. Closed input fails.
Result<std::string> promptOrg(const std::vector<client::OrgEntry>& orgs, const LoginIO& io) {
    *io.err << "? Select an organization:\n";
    for (std::size_t i = 0; i < orgs.size(); ++i) *io.err << fmt::format("  [{}] {}\n", i + 1, text::visible(orgs[i].name));
    for (;;) {
        *io.err << "Choice: ";
        io.err->flush();
        TRY_ASSIGN(std::optional<std::string> line, readLine(io.in));
        if (!line) return fail("no organization selected (stdin closed); re-run with --org <id> or TOLVO_ORG");
        // The cast to unsigned happens only after the n >= 1 check, so the comparison with size()
        // is between non-negative values.
        if (auto n = parseChoice(*line); n && *n >= 1 && static_cast<std::uint64_t>(*n) <= orgs.size())
            return orgs[static_cast<std::size_t>(*n - 1)].id;
        *io.err << fmt::format("Invalid choice, enter a number between 1 and {}.\n", orgs.size());
    }
}

// A wanted id must match one listed id exactly, even when the list has one entry or none; an empty
// list with a wanted id reports it as not found. Otherwise: none fails, one is taken, several
// either prompt or, non-interactively, save and exit with 3.
Result<std::string> selectOrg(const std::vector<client::OrgEntry>& orgs, const std::string& wanted,
                              const std::string& sessionToken, const std::string& managementURL, bool nonInteractive,
                              const LoginIO& io) {
    if (!wanted.empty()) {
        for (const auto& o : orgs)
            if (o.id == wanted) return o.id;
        return fail(fmt::format("organization {} not found among your organizations", text::quote(wanted)));
    }
    if (orgs.empty()) return fail("no organizations found — contact your administrator");
    if (orgs.size() == 1) return orgs.front().id;
    if (!nonInteractive) return promptOrg(orgs, io);

    // Saved first, so that a re-run naming the organisation finishes without
    // a new code.
    config::Config cfg;
    // A fresh record holds just the token and its management address. The empty sessionOrgID is
    // what runLogin's resume check looks for.
    cfg.sessionToken = sessionToken;
    cfg.sessionManagementURL = managementURL;
    TRY(config::Save(cfg), "failed to save config: %w");
    if (io.json) {
        json::Value list = json::Value::array();
        for (const auto& o : orgs) list.push(json::Value::map().set("id", o.id).set("name", o.name));
        TRY(emitEvent(io, json::Value::map().set("type", "org_selection_required").set("organizations", list)));
    } else {
        *io.err << "Multiple organizations available. Re-run with --org <id> (or set TOLVO_ORG):\n";
        for (const auto& o : orgs) *io.err << "  " << text::visible(o.id) << "  " << text::visible(o.name) << "\n";
        io.err->flush();
    }
    // Exit code 3 tells the caller an organisation is still needed; the session saved above lets
    // the re-run skip sign-in.
    return exitWith(3);
}

Status completeLogin(Transport& transport, const std::string& managementURL, const std::string& sessionToken,
                     const std::string& wanted, bool nonInteractive, const LoginIO& io) {
    // The session supplies the email, and the exchanged JWT authorises the organisation list. Each
    // failure carries its own phrase, and nothing is saved unless all three calls and selectOrg
    // succeed.
    TRY_ASSIGN(client::SessionResponse session,
               client::getSession(transport, managementURL, sessionToken, client::kSignInTimeout),
               "failed to get session: %w");
    TRY_ASSIGN(std::string serviceToken, client::exchangeSessionForJWT(transport, managementURL, sessionToken),
               "failed to exchange session for JWT: %w");
    TRY_ASSIGN(std::vector<client::OrgEntry> orgs, client::listOrgs(transport, managementURL, "Bearer " + serviceToken),
               "failed to list organizations: %w");
    TRY_ASSIGN(std::string org, selectOrg(orgs, wanted, sessionToken, managementURL, nonInteractive, io));

    // The whole record: organisations cached for API keys go with the old one.
    config::Config cfg;
    cfg.sessionToken = sessionToken;
    cfg.sessionOrgID = org;
    cfg.sessionManagementURL = managementURL;
    TRY(config::Save(cfg), "failed to save config: %w");
    // In JSON mode the login_complete event goes to out, and the human line is still written to
    // err in both modes.
    if (io.json)
        TRY(emitEvent(io, json::Value::map()
                              .set("type", "login_complete")
                              .set("email", session.email)
                              .set("org_id", org)));
    *io.err << (session.email.empty() ? std::string("✓ Logged in\n") : "✓ Logged in as " + text::visible(session.email) + "\n");
    io.err->flush();
    return {};
}

void addAuthLoginCommand(cli::Command& auth, Context& ctx) {
    // The flags write into opts through pointers, and the run closure holds the shared_ptr, so the
    // options live as long as the command.
    auto opts = std::make_shared<LoginOptions>();
    auto c = std::make_unique<cli::Command>("login", "Authenticate with Tolvo via browser", kLoginLong);
    c->args = cli::anyArgs();
    c->silenceUsage = true;
    c->flags().boolVar(&opts->json, "json", "", false,
                       "Emit machine-readable JSONL events (device_authorization, org_selection_required, "
                       "login_complete, login_failed) and run non-interactively");
    c->flags().boolVar(&opts->noBrowser, "no-browser", "", false, "Do not attempt to open a browser");
    c->flags().stringVar(&opts->org, "org", "", "", "Organization ID to select (env: TOLVO_ORG)");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runLogin(ctx, cmd, args, *opts); };
    auth.add(std::move(c));
}

}  // namespace tolvo::cmd
