// Reply records read by table: what each kind of rule does with a value, a
// null, an absent member and one of the wrong kind, and the order in which
// faults are found.
#include "platform/json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "client/workbook.h"
#include "platform/json/writer.h"

namespace tolvo::json {
namespace {

// A nested record with a required name and an optional integer; show() prints an absent at as "-",
// so a default Item reads "@-".
struct Item {
    std::string name;
    std::optional<std::int64_t> at;
};

// The defaults "kept", true and 7 let a case tell a member left alone from one set or reset by the
// reply; each member is read by exactly one rule of its own kind in kRecRules.
struct Rec {
    std::string s = "kept";
    std::optional<std::string> os = "kept";
    bool b = true;
    std::vector<std::string> strings{"kept"};
    std::int64_t n = 7;
    std::optional<std::int64_t> on = 7;
    std::string raw;
    Item one;
    std::optional<Item> maybe;
    std::vector<Item> items;
    std::optional<std::vector<Item>> maybeItems;
    std::optional<KeyedRecords<Item>> byKey;
};

constexpr MemberReader kReader(kUnmarshalMessage);

// The third argument of optIntegerLiteral is the type named in its error text: "nested member of
// the wrong kind" expects "Item.at of type int".
constexpr std::array kItemRules = {
    rule::string<&Item::name>("name", "Item.name"),
    rule::optIntegerLiteral<&Item::at>("at", "Item.at", "int"),
};

// Each rule takes the JSON key and the path used in error texts. integerLiteral names int64 in its
// errors, while optIntegerLiteral names the type it is given. rawText keeps the member's text as
// written, spacing and 1.50 included, and takes the text "null" for a null.
constexpr std::array kRecRules = {
    rule::string<&Rec::s>("s", "Rec.s"),
    rule::optString<&Rec::os>("os", "Rec.os"),
    rule::boolean<&Rec::b>("b", "Rec.b"),
    rule::stringList<&Rec::strings>("strings", "Rec.strings"),
    rule::integerLiteral<&Rec::n>("n", "Rec.n"),
    rule::optIntegerLiteral<&Rec::on>("on", "Rec.on", "int"),
    rule::rawText<&Rec::raw>("raw"),
    rule::object<&Rec::one, kItemRules>("one", "Rec.one"),
    rule::optObject<&Rec::maybe, kItemRules>("maybe", "Rec.maybe"),
    rule::list<&Rec::items, kItemRules>("items", "Rec.items"),
    rule::optList<&Rec::maybeItems, kItemRules>("maybeItems", "Rec.maybeItems"),
    rule::optMap<&Rec::byKey, kItemRules>("byKey", "Rec.byKey"),
};

// For example, name "o" with at 1 shows "o@1"; an empty name with no at shows "@-".
std::string show(const Item& i) { return i.name + "@" + (i.at ? std::to_string(*i.at) : "-"); }

// The record in one line, to compare whole.
std::string show(const Rec& r) {
    std::string out = r.s + "|" + r.os.value_or("<none>") + "|" + (r.b ? "true" : "false") + "|";
    for (const auto& s : r.strings) out += s + ",";
    out += "|" + std::to_string(r.n) + "|" + (r.on ? std::to_string(*r.on) : "<none>") + "|" + r.raw + "|" + show(r.one);
    out += "|" + (r.maybe ? show(*r.maybe) : "<none>") + "|";
    for (const auto& i : r.items) out += show(i) + ",";
    out += "|";
    if (r.maybeItems)
        for (const auto& i : *r.maybeItems) out += show(i) + ",";
    else
        out += "<none>";
    out += "|";
    if (r.byKey)
        for (const auto& [k, i] : *r.byKey) out += k + "=" + show(i) + ",";
    else
        out += "<none>";
    return out;
}

TEST(RecordRules, EachKindOfRule) {
    struct Case {
        const char* name;
        const char* body;
        std::string want;  // show() of the record, or the error text
    };
    const std::string untouched = "kept|kept|true|kept,|7|7||@-|<none>||<none>|<none>";
    // Traced from the cases: a null leaves s, b, n and one as they were, empties strings, resets
    // os and on to none and sets raw to "null". A null list item or map value becomes a default
    // Item ("@-"). Keys no rule names are skipped, even 1e999, and a repeated key keeps its last
    // value. An error names the JSON kind found, the rule's path and type, and for integer
    // literals the number as written (3.0, 1e3).
    const Case cases[] = {
        {"nothing asked for", R"({"other": [1e999, {"deep": true}]})", untouched},
        {"every member null", R"({"s":null,"os":null,"b":null,"strings":null,"n":null,"on":null,"raw":null,
                                  "one":null,"maybe":null,"items":null,"maybeItems":null,"byKey":null})",
         "kept|<none>|true||7|<none>|null|@-|<none>||<none>|<none>"},
        {"every member given",
         R"({"s":"a","os":"b","b":false,"strings":["x","y"],"n":-3,"on":4,"raw": {"v": 1.50} ,
             "one":{"name":"o","at":1,"extra":[]},"maybe":{"name":"m"},"items":[{"name":"i"},null],
             "maybeItems":[],"byKey":{"k2":{"name":"b"},"k1":null}})",
         "a|b|false|x,y,|-3|4|{\"v\": 1.50}|o@1|m@-|i@-,@-,||k1=@-,k2=b@-,"},
        {"a map in key order, the last of a repeated key kept",
         R"({"byKey":{"b":{"name":"1"},"a":{"name":"2"},"c":null,"b":{"name":"3"}}})",
         "kept|kept|true|kept,|7|7||@-|<none>||<none>|a=2@-,b=3@-,c=@-,"},
        {"a repeated key counts with its last value", R"({"s":"first","s":"second"})",
         "second|kept|true|kept,|7|7||@-|<none>||<none>|<none>"},
        {"string of the wrong kind", R"({"s":1})", "json: cannot unmarshal number into Rec.s of type string"},
        {"list of the wrong kind", R"({"strings":"x"})", "json: cannot unmarshal string into Rec.strings of type array"},
        {"list item of the wrong kind", R"({"strings":["x",2]})",
         "json: cannot unmarshal number into Rec.strings of type string"},
        {"count that is no integer literal", R"({"n":3.0})", "json: cannot unmarshal number 3.0 into Rec.n of type int64"},
        {"count in the field's own words", R"({"on":"4"})", "json: cannot unmarshal string into Rec.on of type int"},
        {"nested record of the wrong kind", R"({"one":[]})", "json: cannot unmarshal array into Rec.one of type object"},
        {"nested member of the wrong kind", R"({"maybe":{"at":1e3}})",
         "json: cannot unmarshal number 1e3 into Item.at of type int"},
        {"list item that is no object", R"({"items":[{},"x"]})",
         "json: cannot unmarshal string into Rec.items of type object"},
        {"map value that is no object", R"({"byKey":{"k":true}})",
         "json: cannot unmarshal bool into Rec.byKey of type object"},
        {"a reply that is no object", "[]", "json: cannot read an array as an object"},
    };
    // SCOPED_TRACE puts the case name in any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeRecord(kReader, c.body, kRecRules);
        // Comparing either show() or the error text against one string lets a single table hold
        // both successes and failures.
        EXPECT_EQ(r ? show(*r) : r.error().text(), c.want);
    }
}

// The first fault in the document is the one named, at every level; a
// nested object is no longer read in the sorted order of its keys.
TEST(RecordRules, TheFirstFaultInTheDocumentIsNamed) {
    struct Case {
        const char* body;
        const char* want;
    };
    // In the first case total comes before diagnostics and is named, though severity also faults.
    // In the third, the repeated ruleId's bad second value is met before message and is named, so
    // faults are found in document order even within one object.
    const Case cases[] = {
        {R"({"total":"x","diagnostics":[{"severity":1}]})",
         "json: cannot unmarshal string into LintResponse.total of type int64"},
        {R"({"diagnostics":[{"severity":1,"message":2}]})",
         "json: cannot unmarshal number into LintDiagnostic.severity of type string"},
        {R"({"diagnostics":[{"ruleId":"R","ruleId":3,"message":2}]})",
         "json: cannot unmarshal number into LintDiagnostic.ruleId of type string"},
        {R"({"diagnostics":[{"object":{"name":1,"kind":2}}]})",
         "json: cannot unmarshal number into LintDiagnosticObject.name of type string"},
    };
    for (const auto& c : cases) {
        // The paths in the expected texts (LintResponse, LintDiagnostic, LintDiagnosticObject)
        // come from the rules parseLintResponse uses.
        auto r = client::parseLintResponse(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text(), c.want) << c.body;
    }
}

// A recalculation touching 200,000 cells: every cell read, in time linear
// in the reply (a tree of sorted keys made this one take minutes).
TEST(RecordRules, ALargeTouchedMap) {
    // Keys are written in descending row order, so sorting has real work to do: key
    // Sheet1!A(kCells - i) gets value i.
    constexpr int kCells = 200000;
    std::string body = R"({"touched":{)";
    for (int i = 0; i < kCells; ++i) {
        if (i != 0) body += ",";
        body += "\"Sheet1!A" + std::to_string(kCells - i) + "\":{\"value\":\"" + std::to_string(i) +
                "\",\"formula\":\"=B" + std::to_string(i) + "\"}";
    }
    // The members are "touched" followed by an empty "errors" list, closing the reply object.
    body += R"(},"errors":[]})";
    auto r = client::parseCalcResponse(body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->touched);
    ASSERT_EQ(r->touched->size(), static_cast<std::size_t>(kCells));
    // Byte order: Sheet1!A1, Sheet1!A10, Sheet1!A100, ...
    const auto& [firstKey, first] = r->touched->front();
    EXPECT_EQ(firstKey, "Sheet1!A1");
    EXPECT_EQ(first.value, std::to_string(kCells - 1));
    // A strict < over keys, together with the size check above, shows the 200,000 distinct keys
    // kept in order.
    EXPECT_TRUE(std::is_sorted(r->touched->begin(), r->touched->end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
}

// The flat map's order: keys in byte order, the last of equal keys kept,
// whatever order and repeats the reply had.
TEST(RecordRules, KeyedRecordsSortAndKeepTheLast) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> in;
        const char* want;
    };
    // In "bytes, not numbers", "A10" sorts before "A2" because '1' < '2', and the two-byte é sorts
    // after "B" because its first byte is above ASCII. In "repeats scattered", b=1,a=2,b=3,a=4,b=5
    // keeps a=4 and b=5.
    const Case cases[] = {
        {"empty", {}, ""},
        {"sorted already", {{"a", 1}, {"b", 2}}, "a=1 b=2 "},
        {"reversed", {{"c", 1}, {"b", 2}, {"a", 3}}, "a=3 b=2 c=1 "},
        {"bytes, not numbers", {{"A2", 1}, {"A10", 2}, {"\xc3\xa9", 3}, {"B", 4}}, "A10=2 A2=1 B=4 \xc3\xa9=3 "},
        {"repeats, sorted", {{"a", 1}, {"a", 2}, {"b", 3}}, "a=2 b=3 "},
        {"repeats scattered", {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"b", 5}}, "a=4 b=5 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // KeyedRecords is built straight from a range of (key, value) pairs, in input order with
        // repeats, before sortByKeyLastWins orders it and drops the earlier duplicates.
        KeyedRecords<int> records(c.in.begin(), c.in.end());
        sortByKeyLastWins(records);
        std::string got;
        // Each pair is followed by a space, so an empty input gives "".
        for (const auto& [k, v] : records) got += k + "=" + std::to_string(v) + " ";
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace tolvo::json
