// The one JSON writer for every document the program prints, and the small
// value model it prints. Other clients of the service compare our output byte
// for byte, so the layout, escaping and number forms here are fixed:
// two-space indentation, ": " after keys, `{}`/`[]` for empty containers, one
// newline after the document; <, >, &, U+2028 and U+2029 escaped; one \ufffd
// per invalid UTF-8 byte; doubles in shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace tolvo::json {

class Value {
public:
    enum class Kind {
        Null,
        Bool,
        Int,     // int64
        Uint,    // uint64
        Number,  // double
        String,  // bytes; invalid UTF-8 is allowed and printed as \ufffd
        Raw,     // JSON text printed with its literals as written
        Array,
        Record,  // keys in the order they were set
        Map,     // keys printed in ascending byte order
    };
    using Member = std::pair<std::string, Value>;

    Value() noexcept : kind_(Kind::Null) {}
    Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
    Value(int i) noexcept : kind_(Kind::Int), i_(i) {}
    Value(long i) noexcept : kind_(Kind::Int), i_(i) {}
    Value(long long i) noexcept : kind_(Kind::Int), i_(i) {}
    Value(unsigned u) noexcept : kind_(Kind::Uint), u_(u) {}
    Value(unsigned long u) noexcept : kind_(Kind::Uint), u_(u) {}
    Value(unsigned long long u) noexcept : kind_(Kind::Uint), u_(u) {}
    Value(double d) noexcept : kind_(Kind::Number), d_(d) {}
    Value(std::string s) noexcept : kind_(Kind::String), text_(std::move(s)) {}
    Value(const char* s) : kind_(Kind::String), text_(s) {}
    Value(std::string_view s) : kind_(Kind::String), text_(s) {}
    // Any other pointer would silently become a bool.
    template <class T>
    Value(const T*) = delete;

    static Value array() { return Value(Kind::Array); }
    static Value array(std::initializer_list<Value> items);
    static Value record() { return Value(Kind::Record); }
    static Value map() { return Value(Kind::Map); }
    // JSON text carried through untouched apart from whitespace (re-indented
    // to fit the document) and the HTML-sensitive characters in its strings.
    // It is checked when printed: text that is not one JSON value makes the
    // print fail. Empty text prints as null.
    static Value raw(std::string text);

    // Records and maps: sets key to v. A record keeps the key's first
    // position when it is set again; a map keeps its keys sorted.
    Value& set(std::string key, Value v) &;
    Value&& set(std::string key, Value v) && { return std::move(set(std::move(key), std::move(v))); }
    // As set, unless v is empty (see isEmpty): the key is then left out.
    Value& setIfNotEmpty(std::string key, Value v) &;
    Value&& setIfNotEmpty(std::string key, Value v) && {
        return std::move(setIfNotEmpty(std::move(key), std::move(v)));
    }
    // Arrays: appends v.
    Value& push(Value v) &;
    Value&& push(Value v) && { return std::move(push(std::move(v))); }

    // Records and maps: removes key; false when it was not there.
    bool erase(std::string_view key);
    // Records and maps: the value under key, or null when absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Empty in the omit-when-empty sense: null, false, zero (of any numeric
    // kind, -0 included), and empty strings, raw texts, arrays, records, maps.
    bool isEmpty() const;

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool asBool() const { return b_; }
    std::int64_t asInt() const { return i_; }
    std::uint64_t asUint() const { return u_; }
    double asNumber() const { return d_; }
    // The bytes of a string, or the text of a raw value.
    const std::string& asString() const { return text_; }
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }
    // Records in declared order, maps in key order.
    const std::vector<Member>& members() const { return members_; }
    // Number of items or members.
    std::size_t size() const { return kind_ == Kind::Array ? items_.size() : members_.size(); }

    friend bool operator==(const Value&, const Value&);

private:
    explicit Value(Kind k) noexcept : kind_(k) {}

    Kind kind_;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// A generic document as the service's other clients read one: every number
// becomes a double (integers included) and every object a map.
Value fromGeneric(const nlohmann::json& doc);
Value fromGeneric(const nlohmann::ordered_json& doc);

// Reads text as one generic document, as fromGeneric does, but with the other
// clients' tolerance where nlohmann's parser differs: invalid UTF-8 and
// unpaired surrogate escapes in strings become U+FFFD, -0 stays -0, numbers
// too small for a double become 0, the last of duplicate keys wins. Syntax
// errors carry those clients' messages; nesting beyond 10000 levels fails
// ("exceeded max depth") and so does a number too large for a double.
// Prefer it to nlohmann parsing + fromGeneric when the text is to be printed.
Result<Value> parseGeneric(std::string_view text);

// The members of a JSON object, in document order, as (key, value text):
// keys decoded, each value's text exactly as written (white space around it
// trimmed), so a literal such as 1.50 reaches the output as 1.50. A null
// document has no members; any other non-object fails, and so does text
// that is not one valid JSON value. Duplicate keys are all listed.
Result<std::vector<std::pair<std::string, std::string>>> objectMemberTexts(std::string_view json);

// Writes v as one indented JSON document followed by a newline. Nothing is
// written when v cannot be encoded (NaN or an infinity, invalid raw text).
Status jsonPrintTo(std::ostream& out, const Value& v);
// The bytes jsonPrintTo would write.
Result<std::string> jsonString(const Value& v);
// One line with no insignificant whitespace and no newline, for streams of
// one document per line. Same escaping and number rules.
Result<std::string> jsonCompactString(const Value& v);

}  // namespace tolvo::json
