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

Value::~Value() {
    if (items_.empty() && members_.empty()) return;
    std::vector<Value> pending;
    // Moves v's children to the list, leaving v without any.
    auto detach = [&pending](Value& v) {
        for (Value& item : v.items_) pending.push_back(std::move(item));
        for (Member& m : v.members_) pending.push_back(std::move(m.second));
        v.items_.clear();
        v.members_.clear();
    };
    detach(*this);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        detach(v);
    }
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

// A scalar of the document; containers come out empty. Numbers as doubles
// unless keepIntegers.
template <class J>
Value leafOf(const J& j, bool keepIntegers) {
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
        case T::array: return Value::array();
        case T::object: return Value::map();
    }
    return Value();
}

// Walks with an explicit stack: nlohmann's parser sets no depth limit, so
// a reply may nest deeper than recursion could follow.
template <class J>
Value treeOf(const J& root, bool keepIntegers) {
    struct Frame {
        const J* node;
        typename J::const_iterator next;
        Value* target;
    };
    std::vector<Frame> stack;
    auto fill = [&](const J& j, Value& slot) {
        slot = leafOf(j, keepIntegers);
        if (j.is_array()) slot.items().reserve(j.size());  // item addresses stay put while filling
        if ((j.is_array() || j.is_object()) && !j.empty()) stack.push_back({&j, j.cbegin(), &slot});
    };
    Value out;
    fill(root, out);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.node->cend()) {
            stack.pop_back();
            continue;
        }
        const J& child = *f.next;
        Value* slot;
        if (f.node->is_array()) {
            f.target->push(Value());
            slot = &f.target->items().back();
        } else {
            // Earlier members may move as this one is inserted; they are complete.
            f.target->set(f.next.key(), Value());
            slot = f.target->find(f.next.key());
        }
        ++f.next;
        fill(child, *slot);  // may grow the stack: f is not used after this
    }
    return out;
}

}  // namespace

Value fromGeneric(const nlohmann::json& doc) { return treeOf(doc, false); }
Value fromGeneric(const nlohmann::ordered_json& doc) { return treeOf(doc, false); }
Value fromDocument(const nlohmann::json& doc) { return treeOf(doc, true); }

}  // namespace tolvo::json
