// Cookie times.
#include "client/cookie_parse.h"

#include <gtest/gtest.h>

namespace tolvo::client {
namespace {

// 2024-05-06T07:08:09.25Z.
const CookieTime kNowT{1714979289, 250'000'000};

// Formatting gives UTC with trailing zeros cut from the fraction, so 250000000 ns shows as ".25",
// and no fraction when it is zero. Negative seconds go before 1970. Each case must parse back to
// the same time.
TEST(CookieTimes, FormatAndParse) {
    const std::pair<CookieTime, std::string> cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {kNowT, "2024-05-06T07:08:09.25Z"},
        {{1714979289, 1}, "2024-05-06T07:08:09.000000001Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(formatCookieTime(t), text);
        EXPECT_EQ(parseCookieTime(text), t) << text;
    }
    // Offsets are accepted: 09:08:09.25 at +02:00 is 07:08:09.25 UTC.
    EXPECT_EQ(parseCookieTime("2024-05-06T09:08:09.25+02:00"), kNowT);
    // Rejected: a space separator, a missing zone, an impossible date, an empty fraction, and
    // trailing text.
    for (const char* bad : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z",
                            "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09Zjunk"})
        EXPECT_EQ(parseCookieTime(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tolvo::client
