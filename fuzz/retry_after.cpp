// Retry-After values, HTTP dates in both forms, and RFC 3339 cookie times.
#include <chrono>

#include "client/client.h"
#include "client/cookie_parse.h"
#include "fuzz.h"
#include "platform/httpdate.h"

namespace tolvo::fuzz {

int retryAfter(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    constexpr std::int64_t kNowSecs = 1'700'000'000;
    const auto now = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(kNowSecs) + nanoseconds(123'456'789)));

    const auto delay = client::parseRetryAfter(in, now);
    if (delay) FUZZ_CHECK(*delay > nanoseconds::zero(), "");

    // Every date a server may send is also a date a cookie may carry.
    const auto strict = httpdate::parse(in, httpdate::Forms::Strict);
    const auto cookie = httpdate::parse(in, httpdate::Forms::Cookie);
    if (strict) {
        FUZZ_CHECK(cookie && *cookie == *strict, "");
        // A date as Retry-After: exactly the time until it, or nothing once past.
        const std::int64_t ahead = *strict - kNowSecs;
        if (ahead > 0 && ahead < 1'000'000'000) {
            FUZZ_CHECK(delay && *delay == seconds(ahead) - nanoseconds(123'456'789), "");
        } else if (ahead <= 0) {
            FUZZ_CHECK(!delay, "");
        }
    }

    if (auto t = client::parseCookieTime(in)) {
        FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999'999'999, "");
        const std::string text = client::formatCookieTime(*t);
        const auto back = client::parseCookieTime(text);
        FUZZ_CHECK(back && *back == *t, text);
    }
    return 0;
}

}  // namespace tolvo::fuzz
