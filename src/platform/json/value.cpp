/*
 * A JSON value tree whose kind decides which storage is live: scalars, text for strings and raw
 * JSON, items for arrays, and key/value members for records and maps. Records keep insertion order
 * and search keys linearly until they reach kIndexFrom members, then keep an open-addressing index
 * of positions alongside. Maps keep members sorted for binary search. Builder appends without
 * order or checks, and finish then sorts a map and drops duplicate keys.
 */
#include "platform/json/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace tolvo::json {

Value Value::array(std::initializer_list<Value> items) {
    Value a(Kind::Array);
    a.items_.assign(items);
    return a;
}

namespace {

bool hasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }

// Whether v's children are all leaves: freeing v then goes one level deep.
bool shallow(const Value& v) {
    for (const Value& item : v.items())
        if (hasChildren(item)) return false;
    for (const auto& m : v.members())
        if (hasChildren(m.second)) return false;
    return true;
}

}  // namespace

// Freeing children through the ordinary destructors would recurse once per nesting level. Instead
// each level is emptied by detach, and any deep child is moved onto pending, so native stack use
// stays flat however deep the tree goes.
Value::~Value() {
    if (items_.empty() && members_.empty()) return;
    // Leaves, and values whose children are all leaves, cost one level of recursion only, so they
    // skip the work list.
    if (shallow(*this)) return;
    std::vector<Value> pending;
    // A child that holds more than leaves goes to the list; one that holds
    // leaves only (a record of a large reply) is emptied where it stands.
    auto release = [&pending](Value& child) {
        if (!hasChildren(child)) return;
        if (shallow(child)) {
            child.items_.clear();
            child.members_.clear();
        } else {
            pending.push_back(std::move(child));
        }
    };
    // Leaves v without children.
    auto detach = [&release](Value& v) {
        for (Value& item : v.items_) release(item);
        for (Member& m : v.members_) release(m.second);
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

// Records this small look their keys up one by one: cheaper than hashing.
constexpr std::size_t kIndexFrom = 24;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

[[noreturn]] void misuse(const char* what) {
    throw std::logic_error(std::string("json::Value: ") + what);
}

}  // namespace

Value& Value::set(std::string key, Value v) & {
    // A null value becomes a record on the first set; a kind that is neither record nor map throws
    // std::logic_error.
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    // A key greater than the last is appended, which keeps the members sorted; otherwise
    // lower_bound finds the place and an equal key's value is replaced. With keys a and c, setting
    // b inserts between them, and setting c again replaces it.
    if (kind_ == Kind::Map) {
        // Keys in ascending order (a map built from a sorted one) append.
        if (members_.empty() || members_.back().first < key) {
            members_.emplace_back(std::move(key), std::move(v));
            return *this;
        }
        auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), keyLess);
        if (it != members_.end() && it->first == key)
            it->second = std::move(v);
        else
            members_.emplace(it, std::move(key), std::move(v));
    } else if (kind_ == Kind::Record) {
        // An existing key keeps its position and takes the new value; a new key goes last and its
        // position enters the index.
        if (std::size_t at = recordPosition(key); at != kNotFound) {
            members_[at].second = std::move(v);
        } else {
            members_.emplace_back(std::move(key), std::move(v));
            indexMember(members_.size() - 1);
        }
    } else {
        misuse("set on a value that is not a record or map");
    }
    return *this;
}

Value& Value::setIfNotEmpty(std::string key, Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    // A value isEmpty calls empty (null, false, zero, empty text or container) is not stored. A
    // null target still becomes a record, and a wrong kind still throws.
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
        if (std::size_t at = recordPosition(key); at != kNotFound) return &members_[at].second;
    }
    return nullptr;
}

std::size_t Value::recordPosition(std::string_view key) const {
    // Without an index, below kIndexFrom members, keys are compared in member order.
    if (!index_.slots_) {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i].first == key) return i;
        return kNotFound;
    }
    const std::vector<std::uint32_t>& slots = *index_.slots_;
    const std::size_t mask = slots.size() - 1;
    // Linear probing from the hash slot. A slot holds a member's position plus one, so zero marks
    // an empty slot and ends the search. The table size is a power of two, so the mask wraps the
    // probe.
    for (std::size_t s = hashKey(key) & mask;; s = (s + 1) & mask) {
        if (slots[s] == 0) return kNotFound;
        if (members_[slots[s] - 1].first == key) return slots[s] - 1;
    }
}

void Value::indexMember(std::size_t position) {
    if (!index_.slots_) {
        if (members_.size() >= kIndexFrom) rebuildIndex();
        return;
    }
    std::vector<std::uint32_t>& slots = *index_.slots_;
    // The table is kept at most half full and is rebuilt at four times the member count. 24
    // members get 128 slots; the 65th member makes 130 > 128 and rebuilds to bit_ceil(260) = 512.
    if (2 * members_.size() > slots.size()) {
        rebuildIndex();
        return;
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hashKey(members_[position].first) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(position + 1);
}

void Value::rebuildIndex() {
    // Below the threshold, after an erase for instance, the index is dropped and lookups fall back
    // to the linear scan.
    if (members_.size() < kIndexFrom) {
        index_.slots_.reset();
        return;
    }
    const std::size_t size = std::bit_ceil(4 * members_.size());
    if (!index_.slots_) index_.slots_ = std::make_unique<std::vector<std::uint32_t>>();
    std::vector<std::uint32_t>& slots = *index_.slots_;
    slots.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        std::size_t s = hashKey(members_[i].first) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = static_cast<std::uint32_t>(i + 1);
    }
}

bool Value::erase(std::string_view key) {
    const Value* v = find(key);
    if (!v) return false;
    // Members are pairs, so the value's address locates its member.
    auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return &m.second == v; });
    members_.erase(it);
    // Erasing shifts every later member down one position, so a record's index, which stores
    // positions, is rebuilt in full; a map stays sorted.
    if (kind_ == Kind::Record && index_.slots_) rebuildIndex();
    return true;
}

// Zero of any numeric kind counts as empty, negative zero included.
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
        // Negative and positive zero compare unequal here, and a NaN never equals anything, since
        // == on doubles is false for it.
        case Value::Kind::Number: return a.d_ == b.d_ && std::signbit(a.d_) == std::signbit(b.d_);
        case Value::Kind::String:
        case Value::Kind::Raw: return a.text_ == b.text_;
        case Value::Kind::Array: return a.items_ == b.items_;
        case Value::Kind::Record:
        case Value::Kind::Map: return a.members_ == b.members_;
    }
    return false;
}

namespace detail {

// Builder writes straight into the containers with no kind check, index or ordering; a map filled
// through append needs finish before find's binary search can work.
Value& Builder::push(Value& array, Value v) {
    array.items_.push_back(std::move(v));
    return array.items_.back();
}

Value& Builder::append(Value& map, std::string key, Value v) {
    map.members_.emplace_back(std::move(key), std::move(v));
    return map.members_.back().second;
}

void Builder::finish(Value& map) {
    std::vector<Value::Member>& members = map.members_;
    const std::size_t n = members.size();
    // Replies often come with their keys in order already.
    std::size_t i = 1;
    while (i < n && members[i - 1].first < members[i].first) ++i;
    // i stops at the first member not strictly greater than the one before. An equal pair stops it
    // too, so duplicates never return here.
    if (i >= n) return;
    if (n <= 16) {
        // A small object (a record of a reply) is sorted where it stands:
        // insertion keeps equal keys in document order.
        for (; i < n; ++i)
            for (std::size_t j = i; j > 0 && members[j].first < members[j - 1].first; --j)
                std::swap(members[j], members[j - 1]);
    } else {
        // Positions are sorted, not members (a member is large to move),
        // by eight bytes of their keys where those differ: most comparisons
        // then touch no key.
        struct Position {
            std::uint64_t prefix;
            std::uint32_t index;
        };
        // Bytes every key shares (a sheet's name) tell none apart: the eight
        // taken are those after them.
        std::size_t common = members[0].first.size();
        // For keys row10 and row2 the shared bytes are "row". Each prefix packs the next eight
        // bytes big-endian, zero-padded past a key's end: '1','0',0… against '2',0…, so row10
        // sorts first, as a full comparison would.
        for (std::size_t k = 1; k < n && common > 0; ++k) {
            const std::string& key = members[k].first;
            std::size_t c = 0;
            while (c < common && c < key.size() && key[c] == members[0].first[c]) ++c;
            common = c;
        }
        std::vector<Position> order(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::string& key = members[k].first;
            std::uint64_t prefix = 0;
            for (std::size_t b = common; b < common + 8; ++b)
                prefix = prefix << 8 | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
            order[k] = {prefix, static_cast<std::uint32_t>(k)};
        }
        // Equal prefixes fall back to the full keys. stable_sort keeps equal keys in document
        // order, which the duplicate pass relies on.
        std::stable_sort(order.begin(), order.end(), [&](const Position& a, const Position& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return members[a.index].first < members[b.index].first;
        });
        std::vector<Value::Member> sorted;
        sorted.reserve(n);
        for (const Position& p : order) sorted.push_back(std::move(members[p.index]));
        members = std::move(sorted);
    }
    // Of a run of equal keys, the last (in document order) stays.
    std::size_t kept = 0;
    // A member survives only when the next key differs, so the last of each run stays: a=1, a=2,
    // b=3 leaves a=2, b=3.
    for (std::size_t k = 0; k < n; ++k) {
        if (k + 1 < n && members[k].first == members[k + 1].first) continue;
        if (kept != k) members[kept] = std::move(members[k]);
        ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

}  // namespace detail

}  // namespace tolvo::json
