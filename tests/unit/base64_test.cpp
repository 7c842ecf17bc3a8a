#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::base64 {
namespace {

TEST(Base64, EncodeAndDecodeRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // both non-alphanumeric characters
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(encode(raw), text) << text;
        auto back = decode(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        EXPECT_EQ(*back, raw) << text;
    }
    // Every byte value survives.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(*decode(encode(all)), all);
}

TEST(Base64, DecodeRefusesAnythingButTheCanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zg", "illegal base64 data at input byte 2"},  // padding missing
        {"Zm8", "illegal base64 data at input byte 3"},
        {"Zg=", "illegal base64 data at input byte 2"},       // padding short
        {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding before the end
        {"Z===", "illegal base64 data at input byte 1"},      // only two places may be padding
        {"Zg=a", "illegal base64 data at input byte 3"},
        {"Zh==", "illegal base64 data at input byte 1"},    // non-canonical: "Zh==" would also give "f"
        {"Zm9=", "illegal base64 data at input byte 2"},    // non-canonical: low bits of 9 set
        {"Zm9v\n", "illegal base64 data at input byte 4"},  // no line breaks
        {"Zm 9v", "illegal base64 data at input byte 2"},   // no white space
        {"Zm9-", "illegal base64 data at input byte 3"},    // URL alphabet is another encoding
        {"Zm9_", "illegal base64 data at input byte 3"},
        {"====", "illegal base64 data at input byte 0"},
    };
    for (const auto& [text, want] : cases) {
        auto r = decode(text);
        ASSERT_FALSE(r) << text << " decoded to " << *r;
        EXPECT_EQ(r.error().text(), want) << text;
    }
}

}  // namespace
}  // namespace tolvo::base64
