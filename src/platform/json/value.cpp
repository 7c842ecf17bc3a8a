#include "platform/json/value.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base64.h"

namespace tolvo::json {

Value Value::array(std::initializer_list<Value> items) {
    Value a(Kind::Array);
    a.items_.assign(items);
    return a;
}

Value Value::raw(std::string text) {
    Value r(Kind::Raw);
    r.text_ = std::move(text);
    return r;
}

namespace {

bool keyLess(const Value::Member& m, std::string_view key) { return std::string_view(m.first) < key; }

[[noreturn]] void misuse(const char* what) {
    throw std::logic_error(std::string("json::Value: ") + what);
}

}  // namespace

Value& Value::set(std::string key, Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    if (kind_ == Kind::Map) {
        auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), keyLess);
        if (it != members_.end() && it->first == key)
            it->second = std::move(v);
        else
            members_.emplace(it, std::move(key), std::move(v));
    } else if (kind_ == Kind::Record) {
        if (Value* old = find(key))
            *old = std::move(v);
        else
            members_.emplace_back(std::move(key), std::move(v));
    } else {
        misuse("set on a value that is not a record or map");
    }
    return *this;
}

Value& Value::setIfNotEmpty(std::string key, Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    if (!v.isEmpty()) set(std::move(key), std::move(v));
    else if (kind_ != Kind::Record && kind_ != Kind::Map) misuse("set on a value that is not a record or map");
    return *this;
}

Value& Value::push(Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Array;
    if (kind_ != Kind::Array) misuse("push on a value that is not an array");
    items_.push_back(std::move(v));
    return *this;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value* Value::find(std::string_view key) const {
    if (kind_ == Kind::Map) {
        auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
        if (it != members_.end() && it->first == key) return &it->second;
    } else if (kind_ == Kind::Record) {
        for (const auto& m : members_)
            if (m.first == key) return &m.second;
    }
    return nullptr;
}

bool Value::erase(std::string_view key) {
    const Value* v = find(key);
    if (!v) return false;
    // Members are pairs, so the value's address locates its member.
    auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return &m.second == v; });
    members_.erase(it);
    return true;
}

bool Value::isEmpty() const {
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return !b_;
        case Kind::Int: return i_ == 0;
        case Kind::Uint: return u_ == 0;
        case Kind::Number: return d_ == 0;
        case Kind::String:
        case Kind::Raw: return text_.empty();
        case Kind::Array: return items_.empty();
        case Kind::Record:
        case Kind::Map: return members_.empty();
    }
    return false;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.b_ == b.b_;
        case Value::Kind::Int: return a.i_ == b.i_;
        case Value::Kind::Uint: return a.u_ == b.u_;
        case Value::Kind::Number: return a.d_ == b.d_ && std::signbit(a.d_) == std::signbit(b.d_);
        case Value::Kind::String:
        case Value::Kind::Raw: return a.text_ == b.text_;
        case Value::Kind::Array: return a.items_ == b.items_;
        case Value::Kind::Record:
        case Value::Kind::Map: return a.members_ == b.members_;
    }
    return false;
}

namespace {

// Numbers as doubles unless keepIntegers.
template <class J>
Value treeOf(const J& j, bool keepIntegers) {
    using T = nlohmann::detail::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded: return Value();
        case T::boolean: return j.template get<bool>();
        case T::number_integer:
            if (keepIntegers) return static_cast<long long>(j.template get<std::int64_t>());
            return static_cast<double>(j.template get<std::int64_t>());
        case T::number_unsigned:
            if (keepIntegers) return static_cast<unsigned long long>(j.template get<std::uint64_t>());
            return static_cast<double>(j.template get<std::uint64_t>());
        case T::number_float: return j.template get<double>();
        case T::string: return j.template get_ref<const std::string&>();
        case T::binary: {  // bytes travel as base64 text
            const auto& bytes = j.get_binary();
            return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        case T::array: {
            Value a = Value::array();
            a.items().reserve(j.size());
            for (const auto& e : j) a.push(treeOf(e, keepIntegers));
            return a;
        }
        case T::object: {
            Value m = Value::map();
            for (const auto& [k, e] : j.items()) m.set(k, treeOf(e, keepIntegers));
            return m;
        }
    }
    return Value();
}

}  // namespace

Value fromGeneric(const nlohmann::json& doc) { return treeOf(doc, false); }
Value fromGeneric(const nlohmann::ordered_json& doc) { return treeOf(doc, false); }
Value fromDocument(const nlohmann::json& doc) { return treeOf(doc, true); }

}  // namespace tolvo::json
