/*
 * These tests check the JSON writer. jsonString and jsonCompactString turn a Value tree into
 * indented or compact text; jsonPrintTo writes the indented text to a stream. Each returns an
 * error rather than text when a number is NaN or infinite, or when a raw literal is not valid
 * JSON. Records keep insertion order, maps print their keys sorted as bytes, and raw literals are
 * laid out again while keeping their own number and string spelling. Emitter writes the same
 * output token by token, and parseGeneric reads text back into a Value.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "platform/json/reader.h"

namespace tolvo::json {
namespace {

// Any error becomes a test failure carrying its text, and the empty string returned then also
// fails the caller's comparison. Indented output always ends in a newline, which is why callers
// append "\n" to their expectations.
std::string print(const Value& v) {
    auto s = jsonString(v);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : std::string();
}

// Gtest streams the message only when the expectation fails, that is when s holds text, so the
// dereference never touches an error. If printing wrongly succeeds, this returns the empty string.
std::string printError(const Value& v) {
    auto s = jsonString(v);
    EXPECT_FALSE(s.has_value()) << "printed: " << *s;
    return s ? std::string() : s.error().text();
}

// want omits the trailing newline that the indented printer adds.
struct Case {
    std::string name;
    std::string input;
    std::string want;
};

TEST(JsonWriter, StringEscaping) {
    const Case cases[] = {
        {"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"line separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
        {"short control forms", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"quote and backslash", "say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
        {"DEL and valid UTF-8 pass", "\x7f é €😀 \xef\xbf\xbd", "\"\x7f é €😀 \xef\xbf\xbd\""},
        {"lone invalid byte", "a\xff" "b", R"("a\ufffdb")"},
        {"stray continuation", "\x80", R"("\ufffd")"},
        {"truncated sequence, one per byte", "a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},
        {"truncated at end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
        {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"invalid then valid", "\xe2\xe2\x80\xa8", R"("\ufffd\u2028")"},
    };
    for (const auto& c : cases) EXPECT_EQ(print(Value(c.input)), c.want + "\n") << c.name;
}

TEST(JsonWriter, Numbers) {
    struct NumberCase {
        double in;
        std::string want;
    };
    // Doubles print in shortest round-trip form. They use plain decimals from 1e-6 up to just
    // below 1e21 and exponent form outside that range, with '+' on positive exponents. For
    // example, 1e-6 gives 0.000001 but 1e-7 gives 1e-7, and 1e20 prints all 21 digits while 1e21
    // gives 1e+21. Negative zero keeps its sign. 9007199254740993.0 is not representable as a
    // double, so the literal is already 9007199254740992 when it reaches the writer.
    const NumberCase doubles[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {100, "100"},
        {-0.5, "-0.5"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-10, "-2.5e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.25e100, "-1.25e+100"},
        {12345678901234567000.0, "12345678901234567000"},
        {9007199254740993.0, "9007199254740992"},
        {123456.789, "123456.789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : doubles) EXPECT_EQ(print(c.in), c.want + "\n") << c.want;

    // Integers print exactly at both ends of the int64 and uint64 ranges, so they are not passed
    // through double.
    EXPECT_EQ(print(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n");
    EXPECT_EQ(print(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n");
    // Array elements go one per line, each indented two spaces, and signed and unsigned 7 print
    // alike.
    EXPECT_EQ(print(Value::array({true, false, nullptr, 7, 7u})), "[\n  true,\n  false,\n  null,\n  7,\n  7\n]\n");
}

TEST(JsonWriter, UnencodableNumbersFailAndPrintNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    // The error names the value, including the sign of an infinity.
    EXPECT_EQ(printError(std::nan("")), "json: unsupported value: NaN");
    EXPECT_EQ(printError(inf), "json: unsupported value: +Inf");
    // Deep inside a document too: the whole print fails.
    EXPECT_EQ(printError(Value::record().set("a", Value::array({1, -inf}))), "json: unsupported value: -Inf");

    // The bad member comes after a good one, yet nothing reaches the stream, so the whole document
    // is checked before any of it is written.
    std::ostringstream out;
    auto st = jsonPrintTo(out, Value::record().set("ok", 1).set("bad", std::nan("")));
    ASSERT_FALSE(st);
    EXPECT_EQ(out.str(), "");
}

TEST(JsonWriter, NestedDocumentLayout) {
    Value doc = Value::record()
                    .set("name", "Q1 <draft>")
                    .set("empty_record", Value::record())
                    .set("empty_list", Value::array())
                    .set("empty_map", Value::map())
                    .set("sheets", Value::array({
                                       Value::record().set("z", 1).set("a", Value::array({0.5, "x"})),
                                       Value::array({Value::array()}),
                                   }))
                    .set("counts", Value::map().set("b", 2).set("B", 3).set("a", 1).set("é", 4).set("", 0));
    // Indentation is two spaces per level, with one space after each colon. Empty containers stay
    // on one line. Record members keep insertion order ("z" before "a"), while map keys sort as
    // bytes: the empty key first, uppercase before lowercase, and non-ASCII last.
    EXPECT_EQ(print(doc), R"({
  "name": "Q1 \u003cdraft\u003e",
  "empty_record": {},
  "empty_list": [],
  "empty_map": {},
  "sheets": [
    {
      "z": 1,
      "a": [
        0.5,
        "x"
      ]
    },
    [
      []
    ]
  ],
  "counts": {
    "": 0,
    "B": 3,
    "a": 1,
    "b": 2,
    "é": 4
  }
}
)");
    // The same order and escaping as the indented form, but with no whitespace and no trailing
    // newline.
    EXPECT_EQ(*jsonCompactString(doc),
              R"({"name":"Q1 \u003cdraft\u003e","empty_record":{},"empty_list":[],"empty_map":{},)"
              R"("sheets":[{"z":1,"a":[0.5,"x"]},[[]]],"counts":{"":0,"B":3,"a":1,"b":2,"é":4}})");
    EXPECT_EQ(print(Value()), "null\n");
    EXPECT_EQ(print(Value::map()), "{}\n");
}

TEST(JsonWriter, SettingAKeyAgainKeepsItsPlace) {
    // Setting an existing record key replaces the value in its first position, whereas a map
    // re-sorts regardless.
    Value rec = Value::record().set("b", 1).set("a", 2).set("b", 3);
    EXPECT_EQ(*jsonCompactString(rec), R"({"b":3,"a":2})");
    Value m = Value::map().set("b", 1).set("a", 2).set("b", 3);
    EXPECT_EQ(*jsonCompactString(m), R"({"a":2,"b":3})");
    // erase reports whether the key was present, so a second erase of the same key returns false.
    EXPECT_TRUE(rec.erase("b"));
    EXPECT_FALSE(rec.erase("b"));
    EXPECT_EQ(*jsonCompactString(rec), R"({"a":2})");
    ASSERT_NE(m.find("b"), nullptr);
    EXPECT_EQ(m.find("b")->asInt(), 3);
}

TEST(JsonWriter, OmitWhenEmpty) {
    // Dropped are null, false, every zero including negative zero, the empty string, an empty raw
    // literal and empty containers. Kept are a raw "null", an array holding only null, and NaN,
    // because none of them is empty or zero.
    Value rec = Value::record()
                    .setIfNotEmpty("null", Value())
                    .setIfNotEmpty("false", false)
                    .setIfNotEmpty("zero", 0)
                    .setIfNotEmpty("uzero", 0u)
                    .setIfNotEmpty("dzero", 0.0)
                    .setIfNotEmpty("negzero", -0.0)
                    .setIfNotEmpty("string", "")
                    .setIfNotEmpty("raw", Value::raw(""))
                    .setIfNotEmpty("array", Value::array())
                    .setIfNotEmpty("record", Value::record())
                    .setIfNotEmpty("map", Value::map())
                    .setIfNotEmpty("true", true)
                    .setIfNotEmpty("minus", -1)
                    .setIfNotEmpty("half", 0.5)
                    .setIfNotEmpty("space", " ")
                    .setIfNotEmpty("rawnull", Value::raw("null"))
                    .setIfNotEmpty("nested", Value::array({Value()}))
                    .setIfNotEmpty("nan", std::nan(""));
    std::string keys;
    for (const auto& [k, v] : rec.members()) keys += k + " ";
    // The kept members stay in call order.
    EXPECT_EQ(keys, "true minus half space rawnull nested nan ");
}

TEST(JsonWriter, RawValuesKeepTheirLiterals) {
    // Raw literals keep their number spelling and escapes, lose surrounding whitespace, and turn
    // the empty string into null. Only <, > and & are re-escaped, and invalid UTF-8 inside a raw
    // string passes through unreplaced, unlike a Value string. Containers are re-indented at the
    // depth where the raw sits, hence four spaces under "r", and their member order is kept.
    const Case cases[] = {
        {"number as written", "1.50", "1.50"},
        {"big integer untouched", " 12345678901234567890123 ", "12345678901234567890123"},
        {"exponent untouched", "1E+02", "1E+02"},
        {"empty is null", "", "null"},
        {"escapes kept, html escaped", R"("\u00e9<\/>\n")", R"("\u00e9\u003c\/\u003e\n")"},
        {"line separator in string", "\"a\u2028b\"", R"("a\u2028b")"},
        {"invalid UTF-8 passes", "\"\xff\"", "\"\xff\""},
        {"empty containers", "[ { } , [ ] ]", "[\n    {},\n    []\n  ]"},
        {"object re-indented, order kept", "{\"b\":1, \"a\":[ true,null ],\n\"<\":{\"x\":-0}}",
         "{\n    \"b\": 1,\n    \"a\": [\n      true,\n      null\n    ],\n    \"\\u003c\": {\n      \"x\": -0\n    }\n  }"},
    };
    for (const auto& c : cases) {
        Value doc = Value::record().set("r", Value::raw(c.input));
        EXPECT_EQ(print(doc), "{\n  \"r\": " + c.want + "\n}\n") << c.name;
    }
    // The compact form strips all whitespace between the raw text's tokens.
    EXPECT_EQ(*jsonCompactString(Value::raw(" {\"b\" : [1 , 2]} ")), R"({"b":[1,2]})");
}

// rawValid copies what needs no layout and must then write what raw writes.
TEST(JsonWriter, ValidRawTextComesOutAsRawWouldWriteIt) {
    // Some texts need no change; others need whitespace removed, HTML characters escaped, or the
    // empty text turned into null.
    const char* texts[] = {
        R"({"b":[1,2],"a":{"x":"y"}})", "1.50", "\"plain\"", R"("\u00e9\/\n")", " {\"b\" : [1 , 2]} ",
        "[\n1,\t2\r]", R"("a<b>&c")", "\"a\u2028b\"", "\"\xe2\x82\xac\"", R"({"k":"v w"})", "",
    };
    for (const char* t : texts) {
        // Each text is checked in both layouts as an array element, so indentation at depth one is
        // compared too.
        for (auto layout : {Emitter::Layout::Compact, Emitter::Layout::Indented}) {
            std::string viaRaw, viaValid;
            Emitter a(viaRaw, layout), b(viaValid, layout);
            a.beginArray();
            ASSERT_TRUE(a.raw(t));
            a.endArray();
            b.beginArray();
            ASSERT_TRUE(b.rawValid(t));
            b.endArray();
            EXPECT_EQ(viaValid, viaRaw) << t;
        }
    }
}

TEST(JsonWriter, InvalidRawTextFails) {
    // Trailing commas, leading zeros, a second top-level value, unquoted keys, single quotes, bare
    // control characters in strings and non-ASCII bytes outside strings are all refused. When
    // input ends mid-token, as with "-" or "tru", the error reports the character ' '.
    const Case cases[] = {
        {"whitespace only", "  ", "unexpected end of JSON input"},
        {"unclosed", "[1, 2", "unexpected end of JSON input"},
        {"trailing comma in object", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
        {"leading zero", "01", "invalid character '1' after top-level value"},
        {"two values", "1 2", "invalid character '2' after top-level value"},
        {"bare minus", "-", "invalid character ' ' in numeric literal"},
        {"bare dot", "1.", "invalid character ' ' after decimal point in numeric literal"},
        {"bad exponent", "[1e+]", "invalid character ']' in exponent of numeric literal"},
        {"short literal", "tru", "invalid character ' ' in literal true (expecting 'e')"},
        {"wrong literal", "nul!", "invalid character '!' in literal null (expecting 'l')"},
        {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
        {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {"array missing comma", "[1 2]", "invalid character '2' after array element"},
        {"control in string", "\"a\tb\"", "invalid character '\\t' in string literal"},
        {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
        {"bad unicode escape", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
        {"single quote", "'a'", "invalid character '\\'' looking for beginning of value"},
        {"high byte", "\xc3\xa9", "invalid character 'Ã' looking for beginning of value"},
        {"unterminated string", R"(["abc)", "unexpected end of JSON input"},
    };
    // Placing the raw after a valid element shows that a failure from inside a container still
    // fails the whole print, with the prefix "json: invalid raw value: ".
    for (const auto& c : cases)
        EXPECT_EQ(printError(Value::array({1, Value::raw(c.input)})), "json: invalid raw value: " + c.want) << c.name;
}

TEST(JsonWriter, DeepNestingIsRefusedNotFatal) {
    // nested(n) is n opening brackets followed by n closing ones.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit counts the raw text's own levels.
    auto ok = jsonCompactString(Value::raw(nested(10000)));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, nested(10000));
    // One level past 10000 is refused, and so is a million unclosed brackets: that input reports
    // the depth error rather than the end of input, and it returns an error instead of crashing.
    for (const std::string& text : {nested(10001), std::string(1'000'000, '[')}) {
        auto deep = jsonCompactString(Value::raw(text));
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().text(), "json: invalid raw value: exceeded max depth");
    }

    // parseGeneric keeps the same 10000-level limit, but its error text has no "json:" prefix.
    EXPECT_TRUE(parseGeneric(nested(10000)));
    auto deep = parseGeneric(std::string(1'000'000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "exceeded max depth");
}

// What a script's result looks like after being read generically and printed again.
const char* const kGenericInput =
    R"({"zeta": [1, 1e-7, 1e21, 0.1, 100, -0.5, 12345678901234567000, 1.50],)"
    R"( "alpha": {"b": true, "a": null, "empty": {}, "list": []}, "html": "<&>"})";
// Generic reading yields sorted keys and numbers held as doubles: 1.50 prints as 1.5 and 1e21 as
// 1e+21, while 12345678901234567000 round-trips unchanged.
const char* const kGenericOutput = R"({
  "alpha": {
    "a": null,
    "b": true,
    "empty": {},
    "list": []
  },
  "html": "\u003c\u0026\u003e",
  "zeta": [
    1,
    1e-7,
    1e+21,
    0.1,
    100,
    -0.5,
    12345678901234567000,
    1.5
  ]
}
)";

TEST(JsonWriter, GenericDocuments) {
    auto parsed = parseGeneric(kGenericInput);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(print(*parsed), kGenericOutput);
}

// The emitter is the writer the trees go through; written token by token,
// with its text taken away in pieces as it grows (as cache.json is), it
// lays out exactly what printing the same tree does.
TEST(JsonWriter, EmitterTokensMatchTheTreeWriter) {
    // Mirrors, member for member, the token calls made below.
    const Value tree = Value::record()
                           .set("v", 3)
                           .set("<key>", Value::map())
                           .set("list", Value::array({Value::array(), Value::raw(R"( {"a" : [1.50, "\u0041"]} )"), -1.5,
                                                      18446744073709551615ull, nullptr, false}))
                           .set("entries", Value::record().set("a", Value::record().set("s", "x\u2028&")));
    for (auto layout : {Emitter::Layout::Indented, Emitter::Layout::Compact}) {
        std::string out, all;
        Emitter e(out, layout);
        // The buffer is emptied mid-object, mid-array and between a key and its value, and the
        // joined pieces must still equal the whole print, so splitting cannot change a byte.
        auto take = [&] {
            all += out;
            out.clear();
        };
        e.beginObject();
        e.key("v");
        e.integer(3);
        take();
        e.key("<key>");
        e.beginObject();
        e.endObject();
        e.key("list");
        e.beginArray();
        e.beginArray();
        e.endArray();
        take();
        ASSERT_TRUE(e.raw(R"( {"a" : [1.50, "\u0041"]} )"));
        ASSERT_TRUE(e.number(-1.5));
        e.unsignedInteger(18446744073709551615ull);
        e.null();
        e.boolean(false);
        e.endArray();
        e.key("entries");
        e.beginObject();
        e.key("a");
        take();
        e.beginObject();
        e.key("s");
        e.string("x\u2028&");
        e.endObject();
        e.endObject();
        e.endObject();
        take();
        // Zero depth after the last endObject shows every container opened was closed.
        EXPECT_EQ(e.depth(), 0u);
        // Emitter text lacks the final newline that print adds, hence the "\n"; the compact form
        // must equal jsonCompactString exactly.
        if (layout == Emitter::Layout::Indented)
            EXPECT_EQ(all + "\n", print(tree));
        else
            EXPECT_EQ(all, *jsonCompactString(tree));
    }
    std::string out;
    Emitter e(out);
    // number and raw report NaN and malformed raw text through their return values.
    EXPECT_FALSE(e.number(std::nan("")));
    EXPECT_FALSE(e.raw("[1,"));
}

TEST(JsonWriter, PrintToWritesTheDocumentAndReportsStreamFailure) {
    Value doc = Value::record().set("a", Value::array({1, "<"}));
    std::ostringstream out;
    ASSERT_TRUE(jsonPrintTo(out, doc));
    EXPECT_EQ(out.str(), "{\n  \"a\": [\n    1,\n    \"\\u003c\"\n  ]\n}\n");
    // jsonPrintTo writes exactly the jsonString text, trailing newline included.
    EXPECT_EQ(out.str(), *jsonString(doc));

    std::ostringstream broken;
    // With badbit set, every write fails, and the status must carry the "writing JSON output: "
    // prefix; rfind(..., 0) == 0 is a prefix test.
    broken.setstate(std::ios::badbit);
    auto st = jsonPrintTo(broken, doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("writing JSON output: ", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace tolvo::json
