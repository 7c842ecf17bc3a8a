#include "client/client.h"
#include "platform/json/reader.h"
#include "platform/httpdate.h"

#include <array>
#include <charconv>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "client/cache.h"
#include "client/request.h"
#include "client/user_agent.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace tolvo::client {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

namespace {

constexpr nanoseconds kDefaultTimeout = std::chrono::seconds(60);
constexpr nanoseconds kDefaultBaseBackoff = std::chrono::milliseconds(200);
constexpr nanoseconds kDefaultMaxBackoff = std::chrono::seconds(2);
// The value a doubling that overflows falls back to (before the cap).
constexpr nanoseconds kOverflowBackoff = std::chrono::seconds(2);

bool retryableStatus(int s) { return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

// Only a time-out is worth another attempt: a refused connection, a name
// that does not resolve, a certificate failure or Ctrl-C will not change.
bool retryableError(const Error& e) {
    if (isCancellation(e)) return false;
    const auto* t = e.as<TransportError>();
    return t != nullptr && t->kind == TransportError::Kind::Timeout;
}

bool failedReading(const Error& e) {
    const auto* t = e.as<TransportError>();
    return t != nullptr && t->duringRead;
}

bool sentWhole(const Error& e) {
    const auto* t = e.as<TransportError>();
    return t != nullptr && t->requestSent;
}

// The longest Retry-After obeyed: as long as one attempt may take.
constexpr nanoseconds kMaxRetryAfter = std::chrono::seconds(60);

RawResponse toRaw(HttpResponse&& r) {
    return RawResponse{r.status, std::move(r.contentType), std::move(r.retryAfter), std::move(r.body)};
}

}  // namespace

std::optional<nanoseconds> parseRetryAfter(std::string_view value, system_clock::time_point now) {
    std::string_view v = text::trim(value, text::kSpaceChars);
    if (v.empty()) return std::nullopt;

    // Whole seconds, with an optional sign.
    std::string_view digits = v;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t secs = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
        if (negative) return std::nullopt;
        // Saturate rather than wrap: an absurd value, however many digits it
        // has, still means "wait".
        if (ec == std::errc::result_out_of_range) return nanoseconds::max();
        if (ec != std::errc() || secs <= 0) return std::nullopt;
        constexpr std::int64_t maxSecs = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000;
        if (secs > maxSecs) return nanoseconds::max();
        return std::chrono::seconds(secs);
    }

    std::optional<std::int64_t> at = httpdate::parse(v, httpdate::Forms::Strict);
    if (!at) return std::nullopt;
    // In whole seconds first, so a date centuries ahead cannot overflow.
    auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
    auto nowSecs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    std::int64_t aheadSecs = *at - nowSecs.count();
    if (aheadSecs <= 0) return std::nullopt;
    constexpr std::int64_t maxSecs = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000 - 1;
    if (aheadSecs > maxSecs) return nanoseconds::max();
    return std::chrono::seconds(aheadSecs) - (sinceEpoch - nowSecs);
}

Client newClient(ClientOptions options) {
    std::string_view baseURL = options.baseURL;
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    Client c;
    c.baseURL = std::string(baseURL);
    c.apiKey = std::move(options.apiKey);
    c.orgID = std::move(options.orgID);
    if (!options.userAgent.empty()) c.userAgent = std::move(options.userAgent);
    c.httpClient = std::move(options.transport);
    c.stateless = options.stateless;
    if (!c.stateless) c.cache = NewFileCache();
    c.sleep = [](nanoseconds d) { return interruptibleSleep(d); };
    c.randInt63n = [](std::int64_t n) -> std::int64_t {
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_int_distribution<std::int64_t>(0, n - 1)(engine);
    };
    c.now = [] { return system_clock::now(); };
    return c;
}

std::string Client::buildPath(std::string_view version, std::string_view suffix) const {
    std::string p = "/";
    p += version;
    if (!orgID.empty()) {
        p += "/orgs/";
        p += orgID;
    }
    p += suffix;
    return p;
}

void Client::setCommonHeaders(HttpRequest& req) const {
    std::string_view ua = text::trim(userAgent, text::kSpaceChars);
    req.setHeader("User-Agent", ua.empty() ? std::string("tolvo-cli/dev") : std::string(ua));
    if (!apiKey.empty()) {
        redact::addSecret(apiKey);
        req.setHeader("Authorization", authScheme.empty() ? apiKey : authScheme + " " + apiKey);
    }
}

Client plainClient(Transport& transport, std::chrono::milliseconds limit) {
    Client c;
    // Not owned: the transport outlives every exchange made with it.
    c.httpClient = std::shared_ptr<Transport>(std::shared_ptr<Transport>(), &transport);
    c.userAgent = cliUserAgent();
    c.requestTimeout = limit;
    c.maxAttempts = 1;
    return c;
}

bool Client::retryAfterTooLong(std::string_view retryAfter) const {
    if (retryAfter.empty()) return false;
    auto d = parseRetryAfter(retryAfter, now ? now() : system_clock::now());
    return d && *d > kMaxRetryAfter;
}

std::chrono::milliseconds Client::attemptTimeout() const {
    nanoseconds t = requestTimeout > nanoseconds::zero() ? requestTimeout : kDefaultTimeout;
    // Round up: a zero would mean "no deadline" to the transport.
    return std::chrono::ceil<std::chrono::milliseconds>(t);
}

namespace {

// The pause after attempt n: exactly a usable Retry-After, else the
// jittered, capped exponential back-off (drawing the jitter).
nanoseconds backoffDelay(const Client& c, int attempt, std::string_view retryAfter) {
    if (!retryAfter.empty()) {
        auto t = c.now ? c.now() : system_clock::now();
        if (auto d = parseRetryAfter(retryAfter, t)) return *d;
    }
    std::int64_t d = (c.baseBackoff > nanoseconds::zero() ? c.baseBackoff : kDefaultBaseBackoff).count();
    for (int i = 1; i < attempt; ++i) {
        // Doubling in unsigned arithmetic: a wrap shows as zero or negative.
        auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(d) << 1);
        if (next <= 0) {
            d = kOverflowBackoff.count();
            break;
        }
        d = next;
    }
    std::int64_t cap = (c.maxBackoff > nanoseconds::zero() ? c.maxBackoff : kDefaultMaxBackoff).count();
    if (d > cap) d = cap;
    if (d <= 0) return nanoseconds::zero();
    if (c.randInt63n) d = c.randInt63n(d);
    return nanoseconds(d);
}

Status pause(const Client& c, nanoseconds d) {
    if (d <= nanoseconds::zero()) return {};
    return c.sleep ? c.sleep(d) : interruptibleSleep(d);
}

}  // namespace

Status Client::sleepWithBackoff(int attempt, std::string_view retryAfter) {
    return pause(*this, backoffDelay(*this, attempt, retryAfter));
}

// Repeating work. A time-out before the request went out whole (the
// connection not up, the body not all taken) left the service nothing to
// act on, so any request is sent again. One after it went out whole (no
// answer in time, the reply stalled) may have found the work done, so only
// a request that does no harm the second time is sent again; the builder
// says which (HttpRequest::repeatable), per operation:
// - reads, lints, renders, calcs and script runs, stateless or on a fixed
//   revision: repeatable. Each is a function of what it names; a
//   files-backed run that saves makes another revision of the same result,
//   the one recorded wins. (No stateless script reaches outside its
//   workbook today.)
// - a new version of a file (PUT /files/{id}): repeatable; the file's
//   latest revision holds the same bytes either way.
// - a new file (POST /files): not repeatable. A second one would leave the
//   first behind, an orphan no entry of the cache names; the run fails and
//   the next one uploads afresh.
// - Google Sheets script runs and spreadsheet creation change a live
//   document: they use doOnce and are never repeated.
// A status that asks for a retry (429, 503, ...) is an answer, not a
// silence: the service says the work was not done, and it is retried
// whatever the request.
Result<RawResponse> Client::doWithRetry(const RequestBuilder& build) {
    const int max = maxAttempts < 1 ? 1 : maxAttempts;
    // The request trace's account of each decision: the reason, then the
    // wait or why there is no other attempt.
    auto retrying = [&](int n, const std::string& reason, nanoseconds wait) {
        if (trace::api())
            trace::apiLine(fmt::format("retry attempt={}/{} reason={} wait={}", n, max, text::quote(reason),
                                       trace::duration(wait)));
    };
    auto stopping = [&](int n, const std::string& reason, std::string_view why) {
        if (trace::api())
            trace::apiLine(fmt::format("no-retry attempt={}/{} reason={} why={}", n, max, text::quote(reason),
                                       text::quote(why)));
    };
    for (int n = 1;; ++n) {
        TRY_ASSIGN(HttpRequest req, build(), "creating request: %w");
        if (!httpClient) return fail("creating request: no HTTP client");
        auto sent = attempt(req);
        if (!sent) {
            const bool retryable = retryableError(sent.error());
            const bool repeats = req.repeatable || !sentWhole(sent.error());
            if (n < max && retryable && repeats) {
                const nanoseconds wait = backoffDelay(*this, n, "");
                retrying(n, redact::secrets(sent.error().text()), wait);
                TRY(pause(*this, wait));
                continue;
            }
            stopping(n, redact::secrets(sent.error().text()),
                     !retryable ? "not retryable" : n >= max ? "no attempts left" : "sent whole, not repeatable");
            const char* what = failedReading(sent.error()) ? "reading response" : "API request failed";
            return fail(std::move(sent.error()).wrap(fmt::format("{} after {} attempt(s): %w", what, n)));
        }
        if (retryableStatus(sent->status)) {
            std::string reason = fmt::format("status {}", sent->status);
            if (!sent->retryAfter.empty()) reason += ", Retry-After " + redact::secrets(sent->retryAfter);
            if (n >= max) {
                stopping(n, reason, "no attempts left");
                return toRaw(std::move(*sent));
            }
            // A service that asks for a longer pause than one attempt may
            // last gets its answer now rather than a silent wait: the reply
            // (a 429 says the time it gave) ends the run.
            if (retryAfterTooLong(sent->retryAfter)) {
                stopping(n, reason, "Retry-After longer than 60s");
                return toRaw(std::move(*sent));
            }
            const nanoseconds wait = backoffDelay(*this, n, sent->retryAfter);
            retrying(n, reason, wait);
            TRY(pause(*this, wait));
            continue;
        }
        return toRaw(std::move(*sent));
    }
}

Result<HttpResponse> Client::attempt(HttpRequest& req) {
    if (maxReplyBytes != 0) req.maxReplyBytes = maxReplyBytes;
    return httpClient->send(req, attemptTimeout());
}

Result<RawResponse> Client::send(HttpRequest req) {
    if (!httpClient) return fail("creating request: no HTTP client");
    TRY_ASSIGN(HttpResponse resp, attempt(req));
    return toRaw(std::move(resp));
}

Result<RawResponse> Client::doOnce(const RequestBuilder& build) {
    TRY_ASSIGN(HttpRequest req, build(), "creating request: %w");
    if (!httpClient) return fail("creating request: no HTTP client");
    auto sent = attempt(req);
    if (!sent) {
        const char* phrase = failedReading(sent.error()) ? "reading response: %w" : "API request failed: %w";
        return fail(std::move(sent.error()).wrap(phrase));
    }
    return toRaw(std::move(*sent));
}

Status Client::doJSONRequestWith(Runner run, std::string_view method, std::string_view path,
                                 const json::Value* body, json::Value* out) {
    return jsonRequest(*this, run, method, path, body, out);
}

}  // namespace tolvo::client
