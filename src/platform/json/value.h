// The value model every document the program prints is built in, and the
// tree that reading a document yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::json {

class Value;

namespace detail {

struct Builder;

// Where each key of a large record sits among its members: open addressing
// over member positions, so that setting or finding a key costs the same
// however many the record holds. Copied with the record.
class KeyIndex {
public:
    KeyIndex() = default;
    KeyIndex(const KeyIndex& o) : slots_(o.slots_ ? std::make_unique<std::vector<std::uint32_t>>(*o.slots_) : nullptr) {}
    KeyIndex(KeyIndex&&) noexcept = default;
    KeyIndex& operator=(const KeyIndex& o) {
        if (this != &o) *this = KeyIndex(o);
        return *this;
    }
    KeyIndex& operator=(KeyIndex&&) noexcept = default;

private:
    friend class json::Value;
    // Empty slots hold 0, others a member's position plus one; the size is a
    // power of two at least twice the number of members.
    std::unique_ptr<std::vector<std::uint32_t>> slots_;
};

}  // namespace detail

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

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Frees nested values with a work list, not recursion: a reply may nest
    // far deeper than the stack would allow.
    ~Value();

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
    // position when it is set again; a map keeps its keys sorted. A record
    // finds its keys through an index once it holds a few dozen, so a large
    // one is built in linear time; a map takes keys in ascending order (or
    // through the reader) in linear time too.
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
    // The scalar of a Bool, Int, Uint or Number value; call the one of its kind.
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
    friend struct detail::Builder;
    explicit Value(Kind k) noexcept : kind_(k) {}

    // Records: the position of key among the members; -1 (as a size) when absent.
    std::size_t recordPosition(std::string_view key) const;
    void indexMember(std::size_t position);
    void rebuildIndex();

    Kind kind_;
    // The scalar of the kind (the others' accessors are not to be called):
    // a large document holds millions of values.
    union {
        bool b_;
        std::int64_t i_ = 0;
        std::uint64_t u_;
        double d_;
    };
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    detail::KeyIndex index_;
};

namespace detail {

// The reader's way of filling containers in one pass: an object's members
// are appended as they come, in any order, and put in key order once when
// it closes.
struct Builder {
    // Appends to an array or to an unfinished map; the slot of the new value.
    static Value& push(Value& array, Value v);
    static Value& append(Value& map, std::string key, Value v);
    // Sorts an unfinished map's members by key; of duplicate keys the last
    // appended stays.
    static void finish(Value& map);
};

}  // namespace detail

}  // namespace tolvo::json
