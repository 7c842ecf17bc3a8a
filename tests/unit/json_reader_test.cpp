/*
 * Checks the JSON reader's two parsers and its typed member access. parseGeneric reads leniently:
 * it replaces ill-formed text with U+FFFD and makes every number a double. parseDocument keeps
 * integer kinds, rejects bad text with a line and a column, and lists record members in key order.
 * Most expectations print the parsed Value back through jsonCompactString, so the writer's number
 * and escape formatting is part of each want. The Read helpers bind a MemberReader to one typed
 * read of member "f" into a preset field, so each result shows whether the read kept, reset or
 * replaced the field, or failed with the reader's message style.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <string>

#include "platform/json/writer.h"

namespace tolvo::json {
namespace {

// want holds the compact printed output, or the expected error text for failing cases.
struct Case {
    std::string name;
    std::string input;
    std::string want;
};

TEST(JsonReader, ParseGenericReadsLikeTheOtherClients) {
    // Each of the three bad bytes becomes its own U+FFFD. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, so it reads as 2^53. Escapes decoded by the reader come out in the
    // writer's own form.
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

    // A magnitude past a double's range is an error naming the first such number, while one too
    // small underflows to zero, as above.
    auto big = parseGeneric("[1e400, 2e400]");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "json: number 1e400 is out of range for a double");
    // A syntax error anywhere wins over a number out of range.
    auto both = parseGeneric("[1e400, x]");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text(), "invalid character 'x' looking for beginning of value");
    // Empty input is a syntax error, not null.
    auto empty = parseGeneric("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
}

TEST(JsonReader, ParseDocumentReadsRecordsStrictly) {
    // Integers in 0..2^64−1 or −2^63..−1 keep an integer kind, and −0 read as an integer prints 0.
    // One step beyond either end falls back to a double in its shortest printed form. Members come
    // back in key order, so a precedes b.
    const Case cases[] = {
        {"integers keep their kind", "[0, -0, 7, -7, 18446744073709551615, -9223372036854775808]",
         "[0,0,7,-7,18446744073709551615,-9223372036854775808]"},
        {"beyond 64 bits a double", "[18446744073709551616, -9223372036854775809]",
         "[18446744073709552000,-9223372036854776000]"},
        {"other numbers doubles", "[1.0, 1e3, -0.0, 1e-400, 1.50]", "[1,1000,-0,0,1.5]"},
        {"duplicate keys, last wins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {"escapes and pairs", R"("\u00e9\ud83d\ude00\/")", "\"\u00e9\U0001F600/\""},
        {"byte order mark", "\xEF\xBB\xBF {}", "{}"},
        {"a NUL byte ends the text", std::string("{\"a\":1}\0garbage", 15), R"({"a":1})"},
        {"white space around", " \t\r\n null \n", "null"},
    };
    for (const auto& c : cases) {
        auto v = parseDocument(c.input);
        ASSERT_TRUE(v) << c.name << ": " << v.error().text();
        EXPECT_EQ(*jsonCompactString(*v), c.want) << c.name;
    }
    // 1 reads as Uint, −1 as Int, and 1.0, though whole, as Number: the kind follows the literal's
    // form.
    auto kinds = parseDocument("[1, -1, 1.0]");
    ASSERT_TRUE(kinds);
    EXPECT_EQ(kinds->items()[0].kind(), Value::Kind::Uint);
    EXPECT_EQ(kinds->items()[1].kind(), Value::Kind::Int);
    EXPECT_EQ(kinds->items()[2].kind(), Value::Kind::Number);
}

// The texts users and tests have always seen for a reply or state file that
// is not JSON: the position as a line and a column, what was being read,
// what was found, and never any of the text itself (a token may be secret).
TEST(JsonReader, ParseDocumentErrorTexts) {
    // Columns are 1-based and point at the character where reading failed, or one past the end:
    // the 17-character truncated string reports column 18.
    const std::string at = "parse error at line ";
    const Case cases[] = {
        {"empty", "", at + "1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"only space", " \n ", at + "2, column 2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"not JSON", "<html>", at + "1, column 1: syntax error while parsing value - invalid literal"},
        {"bad literal", "[tru]", at + "1, column 5: syntax error while parsing value - invalid literal"},
        {"truncated string", R"({"token": "secret)", at + "1, column 18: syntax error while parsing value - invalid string: missing closing quote"},
        {"truncated key", R"({"tok)", at + "1, column 6: syntax error while parsing object key - invalid string: missing closing quote"},
        {"truncated object", R"({"user": {"email": "a@b.c"})", at + "1, column 28: syntax error while parsing object - unexpected end of input; expected '}'"},
        {"key not a string", "{1: 2}", at + "1, column 2: syntax error while parsing object key - unexpected number literal; expected string literal"},
        {"no colon", R"({"a" 1})", at + "1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
        {"trailing comma", "[1,]", at + "1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
        {"missing comma", R"([1 "x"])", at + "1, column 6: syntax error while parsing array - unexpected string literal; expected ']'"},
        {"object not closed", R"({"a": 1 ])", at + "1, column 9: syntax error while parsing object - unexpected ']'; expected '}'"},
        {"after the value", "{} {}", at + "1, column 4: syntax error while parsing value - unexpected '{'; expected end of input"},
        {"leading zero", "01", at + "1, column 2: syntax error while parsing value - unexpected number literal; expected end of input"},
        {"minus alone", "[-]", at + "1, column 3: syntax error while parsing value - invalid number; expected digit after '-'"},
        {"no fraction", "1.x", at + "1, column 3: syntax error while parsing value - invalid number; expected digit after '.'"},
        {"no exponent", "1e", at + "1, column 3: syntax error while parsing value - invalid number; expected '+', '-', or digit after exponent"},
        {"no exponent digit", "1e+", at + "1, column 4: syntax error while parsing value - invalid number; expected digit after exponent sign"},
        {"line and column", "{\n  \"a\": 1,\n  \"b\": x\n}", at + "3, column 8: syntax error while parsing value - invalid literal"},
        {"control character", "\"a\tb\"", at + "1, column 3: syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"NUL in a string", std::string("\"a\0\"", 4), at + "1, column 3: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000"},
        {"bad escape", R"("\x")", at + "1, column 3: syntax error while parsing value - invalid string: forbidden character after backslash"},
        {"short unicode escape", R"("\u12")", at + "1, column 6: syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits"},
        {"lone high surrogate", R"("\ud800x")", at + "1, column 8: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"lone low surrogate", R"("\udc00")", at + "1, column 7: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"invalid UTF-8", "[\"a\xff\"]", at + "1, column 4: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"bad byte order mark", "\xEF\xBBx{}", at + "1, column 3: syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given"},
        {"NUL where a value is due", std::string("[1,\0]", 5), at + "1, column 4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"number too large", R"({"a": [1e999, x]})", "number overflow parsing '1e999'"},
    };
    // Every case must fail with exactly this text. In the number case the overflow is reported
    // even though a syntax error follows, unlike parseGeneric, where the syntax error wins.
    for (const auto& c : cases) {
        auto v = parseDocument(c.input);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().text(), c.want) << c.name;
    }
}

// Building an object of n keys costs n log n at worst, not n squared: a
// calculation reply of 100,000 touched cells once took 48 seconds to read.
TEST(JsonReader, LargeObjectsReadAndPrintInLinearTime) {
    // Key numbers are (i × 7919) mod n + 1. 7919 is odd and not a multiple of 5, so it shares no
    // factor with 20,000 or 200,000, and every key A1..An appears once, in scrambled order.
    auto body = [](std::size_t n) {
        std::string s = "{";
        // Keys out of byte order (A10 before A2), as cell addresses come.
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) s += ',';
            s += "\"A" + std::to_string((i * 7919) % n + 1) + "\":{\"value\":\"" + std::to_string(i) + "\"}";
        }
        return s + "}";
    };
    // Times parse and compact print together, in seconds; a failure still returns a time after
    // recording the failed expectation.
    auto timed = [](const std::string& text) {
        auto start = std::chrono::steady_clock::now();
        auto v = parseGeneric(text);
        EXPECT_TRUE(v);
        auto printed = v ? jsonCompactString(*v) : Result<std::string>(std::string());
        EXPECT_TRUE(printed);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::string small = body(20'000), large = body(200'000);
    // Ten times the keys takes about ten times as long; a quadratic build
    // would take a hundred times. The bound leaves room for a loaded machine
    // while failing the quadratic build by far.
    double smallTime = timed(small);
    double largeTime = timed(large);
    // Forty times the small run, with a floor of 2 s so a very fast small run cannot make the
    // bound too tight.
    EXPECT_LT(largeTime, std::max(40 * smallTime, 2.0)) << smallTime << " s, then " << largeTime << " s";

    // The strict parser must keep all 200,000 distinct keys and hand them back sorted.
    auto v = parseDocument(large);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 200'000u);
    EXPECT_TRUE(std::is_sorted(v->members().begin(), v->members().end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    // Finds the i whose key is A2, where (i × 7919) mod 200,000 = 1; its value was written as that
    // i.
    std::size_t a2 = 0;  // the position of "A2"
    while ((a2 * 7919) % 200'000 + 1 != 2) ++a2;
    EXPECT_EQ(member(member(*v, "A2"), "value").asString(), std::to_string(a2));

    // Records built key by key find their keys through an index.
    Value record = Value::record();
    // Setting k5 again replaces its value in place: the size stays 200,000 and k5 keeps its
    // insertion position 5, unlike the sorted order of parsed records.
    for (int i = 0; i < 200'000; ++i) record.set("k" + std::to_string(i), i);
    record.set("k5", "again");
    EXPECT_EQ(record.size(), 200'000u);
    EXPECT_EQ(record.members()[5].second.asString(), "again");
    EXPECT_EQ(record.find("k199999")->asInt(), 199'999);
    // erase reports whether the key existed; afterwards find gives nullptr for it while other keys
    // are still found.
    EXPECT_TRUE(record.erase("k0"));
    EXPECT_EQ(record.find("k0"), nullptr);
    EXPECT_EQ(record.find("k1")->asInt(), 1);
}

// Two readers that differ only in message style: one gives "json: cannot unmarshal X into F of
// type T", the other "type must be T, but is X".
const MemberReader unmarshal(kUnmarshalMessage);
const MemberReader typeMustBe(kTypeMustBeMessage);

// Reads member "f" and prints what the field holds afterwards.
using Read = std::function<Result<std::string>(const Value& f)>;

// Starts the field at "preset" so a kept value is visible. field defaults to "Rec.f" but can also
// carry the wanted type's name, as {"cfg", "map of strings"} does. r is captured by reference, so
// the reader must outlive the returned function.
Read text(const MemberReader& r, Field field = "Rec.f") {
    return [&r, field](const Value& f) -> Result<std::string> {
        std::string out = "preset";
        TRY(r.string(f, field, out));
        return out;
    };
}

// An optional is reset to empty by null and by absence alike, shown as <absent>, while the plain
// string read keeps its preset.
Read optText(const MemberReader& r) {
    return [&r](const Value& f) -> Result<std::string> {
        std::optional<std::string> out = "preset";
        TRY(r.optString(f, "Rec.f", out));
        return out.value_or("<absent>");
    };
}

// Starts false, so only a real true shows "true"; the string "true" is a type error.
Read flag(const MemberReader& r) {
    return [&r](const Value& f) -> Result<std::string> {
        bool out = false;
        TRY(r.boolean(f, "Rec.f", out));
        return out ? "true" : "false";
    };
}

// The preset item lets a case see null empty the list; items are bracketed so that empty strings
// would still show.
Read list(const MemberReader& r, Field field = "Rec.f") {
    return [&r, field](const Value& f) -> Result<std::string> {
        std::vector<std::string> out{"preset"};
        TRY(r.stringList(f, field, out));
        std::string joined;
        for (const auto& s : out) joined += "[" + s + "]";
        return joined;
    };
}

// intRange picks integerIn bounded to int, where out-of-range values fail, or integer over the
// full int64, where 2^64−1 comes back as −1 in the cases.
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
        // eachMember calls back once per key in key order and returns whether the member was
        // present, false for null.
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
    // Absent and null both keep a plain field's preset, and only a type mismatch fails; members
    // other than f, even nested ones or ones holding large numbers, are skipped.
    const MemberCase cases[] = {
        {"absent keeps the field", R"({"g": 1})", text(unmarshal), "preset"},
        {"null keeps the field", R"({"f": null})", text(unmarshal), "preset"},
        {"unknown members skipped", R"({"a": [1, {"b": 1e300}], "f": "x", "z": -1})", text(unmarshal), "x"},
        {"wrong type", R"({"f": 5})", text(unmarshal), "error: json: cannot unmarshal number into Rec.f of type string"},
        {"wrong type, in the records' words", R"({"f": true})", text(typeMustBe),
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
        // Each doc is parsed strictly and member picks f, so the reader sees an absent, null or
        // present value.
        auto parsed = parseDocument(c.doc);
        ASSERT_TRUE(parsed) << c.name;
        const Value& doc = *parsed;
        auto got = c.read(member(doc, "f"));
        // Success prints the field and failure prefixes the message, so both compare against one
        // want string.
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want) << c.name;
    }
}

TEST(JsonReader, IntegerLiteralsAsWritten) {
    // integerLiteral works on the literal's text, so errors quote it as written. 2.0 fails though
    // whole, and 9223372036854775808 is 2^63, one past the int64 maximum.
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
        // n starts at 42, and null leaves it there.
        auto st = unmarshal.integerLiteral(c.input, "Rec.n", n);
        EXPECT_EQ(st ? std::to_string(n) : "error: " + st.error().text(), c.want) << c.name;
    }
}

TEST(JsonReader, ArrayItemTextsAsWritten) {
    // Items come back as views of the input as written: 1.50 keeps its trailing zero, the string
    // keeps its escapes, and surrounding spaces are dropped.
    auto items = arrayItemTexts(R"( [1.50, "a,]\"", {"x": [1, 2]}, [], null ] )");
    ASSERT_TRUE(items) << items.error().text();
    EXPECT_EQ(*items, (std::vector<std::string_view>{"1.50", R"("a,]\"")", R"({"x": [1, 2]})", "[]", "null"}));
    // null counts as an empty array; an object or a truncated array is refused.
    ASSERT_TRUE(arrayItemTexts("null"));
    EXPECT_TRUE(arrayItemTexts("null")->empty());
    EXPECT_TRUE(arrayItemTexts("[]")->empty());
    EXPECT_FALSE(arrayItemTexts("{}"));
    EXPECT_FALSE(arrayItemTexts("[1,"));
}

}  // namespace
}  // namespace tolvo::json
