// Reading JSON: the one reader, over the scanner. Generic documents as the
// service's other clients read them, the program's records as they have
// always been read (with the same error texts), member and item texts kept
// as written, and the one reader of typed record members every decoder goes
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::json {

// Reads text as one generic document, as the service's other clients read
// one: every number becomes a double (integers included) and every object a
// map; invalid UTF-8 and unpaired surrogate escapes in strings become
// U+FFFD, -0 stays -0, numbers too small for a double become 0, the last of
// duplicate keys wins. Syntax errors carry those clients' messages; nesting
// beyond 10000 levels fails ("exceeded max depth") and so does a number too
// large for a double. For text that is to be printed.
//
// Records read (not printed) pass OutOfRange::Keep: a number too large for a
// double is then kept as an infinite Number, so a member the record never
// asks for cannot fail it, and one it asks for still fails by its kind.
enum class OutOfRange { Fail, Keep };
Result<Value> parseGeneric(std::string_view text, OutOfRange outOfRange = OutOfRange::Fail);

// Reads text as one document for the program's records (configuration,
// cookie jar, replies of the management and file endpoints), strictly and
// as they have always been read: integer literals keep their kind (Int when
// negative, Uint otherwise, a double beyond their range), other numbers are
// doubles, objects are maps (the last of duplicate keys wins). Strings must
// be well-formed UTF-8 with paired surrogate escapes. A byte order mark may
// start the text and a NUL byte ends it; nesting is not limited. Errors read
// "parse error at line 1, column 35: syntax error while parsing value -
// invalid string: missing closing quote" and the like, never quoting the
// text; a number too large for a double fails as "number overflow parsing
// '1e999'".
Result<Value> parseDocument(std::string_view text);

// The members of a JSON object, in document order, as (key, value text):
// keys decoded, each value's text exactly as written (white space around it
// trimmed), so a literal such as 1.50 reaches the output as 1.50. The texts
// are views into json, which must outlive them: a reply is not copied again
// to be read. A null document has no members; any other non-object fails,
// and so does text that is not one valid JSON value. Duplicate keys are all
// listed.
Result<std::vector<std::pair<std::string, std::string_view>>> objectMemberTexts(std::string_view json);

// The items of a JSON array, in order, each value's text exactly as written
// (the counterpart of objectMemberTexts for arrays). A null document has no
// items; any other non-array fails, and so does text that is not one valid
// JSON value.
Result<std::vector<std::string_view>> arrayItemTexts(std::string_view json);

// A string literal (quotes included) from text found valid, decoded as the
// readers above decode one: invalid UTF-8 bytes and unpaired surrogate
// escapes become U+FFFD.
std::string decodeStringLiteral(std::string_view literal);

namespace detail {
bool isJSONSpace(char c);
std::size_t skipJSONSpace(std::string_view s, std::size_t i);
// Past the value starting at s[i] in text known to be valid; closer is the
// bracket of the container it stands in.
std::size_t skipValidValue(std::string_view s, std::size_t i, char closer);
}  // namespace detail

// Calls fn(key, value text) for each member of an object, in document order,
// as objectMemberTexts lists them, for text already found valid by one of
// the readers above (a member or item text they returned): the syntax is not
// checked again and nothing is collected, so a nested record costs one pass
// over its bytes. Text that is not an object (null) has no members. An error
// from fn ends the walk and is returned.
template <class Fn>
Status eachMemberOfValid(std::string_view text, Fn&& fn) {
    std::size_t i = detail::skipJSONSpace(text, 0);
    if (i >= text.size() || text[i] != '{') return {};
    ++i;
    for (;;) {
        i = detail::skipJSONSpace(text, i);
        if (text[i] == '}') return {};
        const std::size_t keyStart = i;
        i = detail::skipValidValue(text, i, '}');
        std::string key = decodeStringLiteral(text.substr(keyStart, i - keyStart));
        i = detail::skipJSONSpace(text, i) + 1;  // past ':'
        i = detail::skipJSONSpace(text, i);
        const std::size_t valueStart = i;
        i = detail::skipValidValue(text, i, '}');
        TRY(fn(std::move(key), text.substr(valueStart, i - valueStart)));
        i = detail::skipJSONSpace(text, i);
        if (text[i] == ',') ++i;
    }
}

// ---------------------------------------------------------------- typed members

// Records are read tolerantly: unknown members are skipped (the caller simply
// does not ask for them) and a null or absent member leaves its field at its
// zero value, an optional one absent. A member of another kind than the field
// wants fails the whole record: a half-read reply is worse than none.

// The name of the kind of a value found, in one decoder's words.
using KindNamer = std::string_view (*)(const Value& got);
// The text of a type error from the kind's name, the field and the type wanted.
using TypeErrorFormat = std::string (*)(std::string_view got, std::string_view field, std::string_view want);

// How a caller words a member of the wrong type.
struct TypeMessage {
    KindNamer kindName;
    TypeErrorFormat format;
};

// bool, number, string, array, object, null.
std::string_view unmarshalKindName(const Value& v);
// The type names of the program's records: boolean, number, string, array,
// object, null.
std::string_view documentKindName(const Value& v);
// "json: cannot unmarshal number into LintDiagnostic.severity of type string"
std::string unmarshalText(std::string_view got, std::string_view field, std::string_view want);
// "type must be string, but is number" (the field is not named), as the
// program's records have always worded it.
std::string typeMustBeText(std::string_view got, std::string_view field, std::string_view want);

inline constexpr TypeMessage kUnmarshalMessage{unmarshalKindName, unmarshalText};
inline constexpr TypeMessage kTypeMustBeMessage{documentKindName, typeMustBeText};

// A field as a type error names it. type replaces the reader's own name for
// the wanted type ("string", "object", ...) when a decoder words it otherwise,
// such as "map of strings" for a map and its values alike.
struct Field {
    Field() = default;
    Field(const char* n) : name(n) {}
    Field(std::string_view n) : name(n) {}
    Field(const std::string& n) : name(n) {}
    Field(std::string_view n, std::string_view t) : name(n), type(t) {}

    std::string_view name;
    std::string_view type;
};

// The member under key of an object, or null when it is absent (or v is not
// an object): absent and null read alike.
const Value& member(const Value& v, std::string_view key);
// A record or a map.
bool isObject(const Value& v);

class MemberReader {
public:
    constexpr explicit MemberReader(TypeMessage message) : message_(message) {}

    // The error for got found where field wanted a want.
    Error typeError(const Value& got, Field field, std::string_view want) const;

    // A null v leaves out as it is.
    Status string(const Value& v, Field field, std::string& out) const;
    // A null v resets out.
    Status optString(const Value& v, Field field, std::optional<std::string>& out) const;
    Status boolean(const Value& v, Field field, bool& out) const;
    // A list of strings; null empties out.
    Status stringList(const Value& v, Field field, std::vector<std::string>& out) const;
    // An integer as parseDocument reads one into an int64: integer literals only
    // (1.0 and 1e3 are numbers, not integers), one above the int64 range
    // taken modulo 2^64. Null leaves out as it is.
    Status integer(const Value& v, Field field, std::int64_t& out) const;
    // As integer, but a value outside [min, max] fails as a wrong type.
    Status integerIn(const Value& v, Field field, std::int64_t& out, std::int64_t min, std::int64_t max) const;
    // An integer from its literal text, as written (objectMemberTexts): 3.0
    // or 1e3 is not one, and the message quotes the number ("number 3.0").
    // "null" leaves out as it is.
    Status integerLiteral(std::string_view text, Field field, std::int64_t& out) const;

    // true for an object, false for null; any other kind fails.
    Result<bool> object(const Value& v, Field field) const;
    // Calls fn for each member of an object in order; false for null.
    Result<bool> eachMember(const Value& v, Field field,
                            const std::function<Status(const std::string&, const Value&)>& fn) const;
    // Calls fn for each item of an array; false for null.
    Result<bool> eachItem(const Value& v, Field field, const std::function<Status(const Value&)>& fn) const;

private:
    TypeMessage message_;
};

}  // namespace tolvo::json
