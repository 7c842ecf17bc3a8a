#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace tolvo::json {
namespace {

struct Case {
    std::string name;
    std::string input;
    std::string want;
};

TEST(JsonReader, ParseGenericReadsLikeTheOtherClients) {
    const Case cases[] = {
        {"invalid UTF-8 replaced", "\"a\xff\xe2\x82z\"", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
        {"surrogate pair joined", R"("\ud83d\ude00")", "\"😀\""},
        {"lone high surrogate", R"("\ud83dx")", "\"\xef\xbf\xbdx\""},
        {"lone low surrogate", R"("\ude00")", "\"\xef\xbf\xbd\""},
        {"high then non-low escape", R"("\ud83d\u0041")", "\"\xef\xbf\xbd" "A\""},
        {"escapes decoded", R"("\"\\\/\b\f\n\r\t\u003c\u00e9")", R"("\"\\/\b\f\n\r\t\u003cé")"},
        {"NUL escape", R"("\u0000")", R"("\u0000")"},
        {"negative zero kept", "[-0, -0.0]", "[-0,-0]"},
        {"too small is zero", "[1e-400, -1e-400, 0.000e-999999999999]", "[0,-0,0]"},
        {"duplicate keys, last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"integers become doubles", "[9007199254740993, 1E2, 100000000000000000000000]",
         "[9007199254740992,100,1e+23]"},
    };
    for (const auto& c : cases) {
        auto v = parseGeneric(c.input);
        ASSERT_TRUE(v) << c.name << ": " << v.error().text();
        EXPECT_EQ(*jsonCompactString(*v), c.want) << c.name;
    }

    auto big = parseGeneric("[1e400, 2e400]");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "json: number 1e400 is out of range for a double");
    // A syntax error anywhere wins over a number out of range.
    auto both = parseGeneric("[1e400, x]");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text(), "invalid character 'x' looking for beginning of value");
    auto empty = parseGeneric("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
}

TEST(JsonReader, DecodeErrorMessageDropsTagAndInput) {
    try {
        nlohmann::json doc = nlohmann::json::parse(R"({"token": "secret)");
        FAIL() << "parsed " << doc.dump();
    } catch (const std::exception& e) {
        std::string msg = decodeErrorMessage(e);
        EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
        EXPECT_EQ(msg, "parse error at line 1, column 18: syntax error while parsing value - invalid string: "
                       "control character U+0000 (NUL) must be escaped to \\u0000");
    }
}

const MemberReader unmarshal(kUnmarshalMessage);
const MemberReader typeMustBe(kTypeMustBeMessage);

// Reads member "f" and prints what the field holds afterwards.
using Read = std::function<Result<std::string>(const Value& f)>;

Read text(const MemberReader& r, Field field = "Rec.f") {
    return [&r, field](const Value& f) -> Result<std::string> {
        std::string out = "preset";
        TRY(r.string(f, field, out));
        return out;
    };
}

Read optText(const MemberReader& r) {
    return [&r](const Value& f) -> Result<std::string> {
        std::optional<std::string> out = "preset";
        TRY(r.optString(f, "Rec.f", out));
        return out.value_or("<absent>");
    };
}

Read flag(const MemberReader& r) {
    return [&r](const Value& f) -> Result<std::string> {
        bool out = false;
        TRY(r.boolean(f, "Rec.f", out));
        return out ? "true" : "false";
    };
}

Read list(const MemberReader& r, Field field = "Rec.f") {
    return [&r, field](const Value& f) -> Result<std::string> {
        std::vector<std::string> out{"preset"};
        TRY(r.stringList(f, field, out));
        std::string joined;
        for (const auto& s : out) joined += "[" + s + "]";
        return joined;
    };
}

Read number(const MemberReader& r, bool intRange) {
    return [&r, intRange](const Value& f) -> Result<std::string> {
        std::int64_t out = 42;
        if (intRange)
            TRY(r.integerIn(f, "Rec.f", out, INT_MIN, INT_MAX));
        else
            TRY(r.integer(f, "Rec.f", out));
        return std::to_string(out);
    };
}

Read members(const MemberReader& r) {
    return [&r](const Value& f) -> Result<std::string> {
        std::string keys;
        TRY_ASSIGN(bool present, r.eachMember(f, "Rec.f", [&](const std::string& k, const Value&) -> Status {
                       keys += k + ";";
                       return {};
                   }));
        return present ? keys : "<null>";
    };
}

TEST(JsonReader, TypedMembers) {
    struct MemberCase {
        std::string name;
        std::string doc;
        Read read;
        std::string want;  // the field afterwards, or "error: " and the message
    };
    const MemberCase cases[] = {
        {"absent keeps the field", R"({"g": 1})", text(unmarshal), "preset"},
        {"null keeps the field", R"({"f": null})", text(unmarshal), "preset"},
        {"unknown members skipped", R"({"a": [1, {"b": 1e300}], "f": "x", "z": -1})", text(unmarshal), "x"},
        {"wrong type", R"({"f": 5})", text(unmarshal), "error: json: cannot unmarshal number into Rec.f of type string"},
        {"wrong type, nlohmann's words", R"({"f": true})", text(typeMustBe),
         "error: type must be string, but is boolean"},
        {"wanted type named by the field", R"({"f": {}})", text(unmarshal, {"cfg", "map of strings"}),
         "error: json: cannot unmarshal object into cfg of type map of strings"},
        {"optional: null resets", R"({"f": null})", optText(unmarshal), "<absent>"},
        {"optional: absent resets", R"({})", optText(unmarshal), "<absent>"},
        {"optional: wrong type", R"({"f": ["x"]})", optText(unmarshal),
         "error: json: cannot unmarshal array into Rec.f of type string"},
        {"bool", R"({"f": true})", flag(unmarshal), "true"},
        {"bool from a string", R"({"f": "true"})", flag(unmarshal),
         "error: json: cannot unmarshal string into Rec.f of type bool"},
        {"list", R"({"f": ["a", "b"]})", list(unmarshal), "[a][b]"},
        {"list: null empties", R"({"f": null})", list(unmarshal), ""},
        {"list: wrong item", R"({"f": ["a", 1]})", list(unmarshal),
         "error: json: cannot unmarshal number into Rec.f of type string"},
        {"integer", R"({"f": -7})", number(typeMustBe, true), "-7"},
        {"integer: 1.0 is not one", R"({"f": 1.0})", number(typeMustBe, true),
         "error: type must be integer, but is number"},
        {"integer: out of range", R"({"f": 99999999999})", number(typeMustBe, true),
         "error: type must be integer, but is number"},
        {"integer: above int64 wraps", R"({"f": 18446744073709551615})", number(typeMustBe, false), "-1"},
        {"integer: null keeps", R"({"f": null})", number(typeMustBe, true), "42"},
        {"object members in order", R"({"f": {"b": 1, "a": null}})", members(unmarshal), "a;b;"},
        {"object: null", R"({"f": null})", members(unmarshal), "<null>"},
        {"object: wrong type", R"({"f": [1]})", members(unmarshal),
         "error: json: cannot unmarshal array into Rec.f of type object"},
    };
    for (const auto& c : cases) {
        Value doc = fromDocument(nlohmann::json::parse(c.doc));
        auto got = c.read(member(doc, "f"));
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want) << c.name;
    }
}

TEST(JsonReader, IntegerLiteralsAsWritten) {
    const Case cases[] = {
        {"integer", "-3", "-3"},
        {"null keeps the field", "null", "42"},
        {"a float literal", "2.0", "error: json: cannot unmarshal number 2.0 into Rec.n of type int64"},
        {"an exponent", "1e3", "error: json: cannot unmarshal number 1e3 into Rec.n of type int64"},
        {"too large", "9223372036854775808",
         "error: json: cannot unmarshal number 9223372036854775808 into Rec.n of type int64"},
        {"a string", R"("7")", "error: json: cannot unmarshal string into Rec.n of type int64"},
    };
    for (const auto& c : cases) {
        std::int64_t n = 42;
        auto st = unmarshal.integerLiteral(c.input, "Rec.n", n);
        EXPECT_EQ(st ? std::to_string(n) : "error: " + st.error().text(), c.want) << c.name;
    }
}

TEST(JsonReader, ArrayItemTextsAsWritten) {
    auto items = arrayItemTexts(R"( [1.50, "a,]\"", {"x": [1, 2]}, [], null ] )");
    ASSERT_TRUE(items) << items.error().text();
    EXPECT_EQ(*items, (std::vector<std::string_view>{"1.50", R"("a,]\"")", R"({"x": [1, 2]})", "[]", "null"}));
    ASSERT_TRUE(arrayItemTexts("null"));
    EXPECT_TRUE(arrayItemTexts("null")->empty());
    EXPECT_TRUE(arrayItemTexts("[]")->empty());
    EXPECT_FALSE(arrayItemTexts("{}"));
    EXPECT_FALSE(arrayItemTexts("[1,"));
}

}  // namespace
}  // namespace tolvo::json
