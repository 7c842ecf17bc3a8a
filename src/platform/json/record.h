// Reading the service's records by table: one rule per member a record
// reads, giving its key, the field a type error names and how the member's
// text goes into the record. Members are read from their texts as written
// (objectMemberTexts), in document order at every level: a count keeps its
// literal (3.0 is no count), and a member no rule asks for is never parsed,
// so it may hold anything valid, numbers beyond a double included.
//
//     constexpr std::array kErrorRules = {
//         rule::string<&ExecError::code>("code", "ExecError.code"),
//         rule::string<&ExecError::message>("message", "ExecError.message"),
//     };
//     constexpr std::array kReplyRules = {
//         rule::boolean<&ExecResponse::ok>("ok", "ExecResponse.ok"),
//         rule::optObject<&ExecResponse::error, kErrorRules>("error", "ExecResponse.error"),
//     };
//     Result<ExecResponse> r = decodeRecord(reader, body, kReplyRules);
//
// The rules are MemberReader's: unknown members skipped, null leaves a
// field as it is (an optional one absent), a member of another kind fails
// the whole record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace tolvo::json {

template <class R>
struct MemberRule {
    using Read = Status (*)(const MemberReader& reader, std::string_view text, Field field, R& out);

    std::string_view key;
    std::string_view field;      // as a type error names it: "ExecError.code"
    std::string_view fieldType;  // the type as a type error words it, when not the reader's own ("int")
    Read read;
};

using MemberTexts = std::vector<std::pair<std::string, std::string_view>>;

// The value of a member's text (a number beyond a double kept as infinite:
// it still fails by its kind where a field wants another).
Result<Value> memberValue(std::string_view text);
// Succeeds for the text of an object or null (a member or item text of a
// reply found valid); another kind fails naming field.
Status expectObject(const MemberReader& reader, std::string_view text, Field field);
// The members of a nested object; null has none, another kind fails naming field.
Result<MemberTexts> objectMembers(const MemberReader& reader, std::string_view text, Field field);
// The items of a nested array; null has none, another kind fails naming field.
Result<std::vector<std::string_view>> arrayItems(const MemberReader& reader, std::string_view text, Field field);

// Applies to out the rule for key, if there is one.
template <class R>
Status applyRule(const MemberReader& reader, std::string_view key, std::string_view text,
                 std::span<const MemberRule<R>> rules, R& out) {
    for (const MemberRule<R>& rule : rules)
        if (rule.key == key) return rule.read(reader, text, Field(rule.field, rule.fieldType), out);
    return {};
}

// Applies to out the rule for each member's key, in the members' order.
template <class R>
Status applyRules(const MemberReader& reader, const MemberTexts& members, std::span<const MemberRule<R>> rules,
                  R& out) {
    for (const auto& [key, text] : members) TRY(applyRule<R>(reader, key, text, rules, out));
    return {};
}

// A whole reply read into a fresh record; a reply that is no object fails
// as objectMemberTexts words it.
template <class R, std::size_t N>
Result<R> decodeRecord(const MemberReader& reader, std::string_view body, const std::array<MemberRule<R>, N>& rules) {
    TRY_ASSIGN(MemberTexts members, objectMemberTexts(body));
    R out;
    TRY(applyRules<R>(reader, members, rules, out));
    return out;
}

// A nested object read into a fresh record (null gives the empty one).
// text is a member or item text of a reply already found valid, so it is
// walked once, nothing collected: a reply may hold a million of these.
template <class R>
Result<R> readObject(const MemberReader& reader, std::string_view text, Field field,
                     std::span<const MemberRule<R>> rules) {
    TRY(expectObject(reader, text, field));
    R out;
    TRY(eachMemberOfValid(text, [&](std::string&& key, std::string_view value) {
        return applyRule<R>(reader, key, value, rules, out);
    }));
    return out;
}

// Records by key, in byte order of the keys, one per key: a map read from a
// reply, as a flat vector.
template <class S>
using KeyedRecords = std::vector<std::pair<std::string, S>>;

namespace detail {
// A record's place in the sort: eight bytes of its key past the prefix all
// keys share, as a number (most comparisons end there, without reaching the
// records), and where the record is.
struct SortEntry {
    std::uint64_t keyBytes;
    std::uint32_t at;
    std::uint32_t from;  // after the sort: where the record for this slot is
};
std::uint64_t keyBytesAt(const std::string& key, std::size_t offset);
}  // namespace detail

// Sorts by key, keeping of equal keys the last (as a map built in document
// order would). Small entries are sorted and each record then moves once,
// in place: moving the records through the sort costs more than reading
// them, and a second vector of them would double the memory.
template <class S>
void sortByKeyLastWins(KeyedRecords<S>& records) {
    auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(records.begin(), records.end(), byKey) &&
        std::adjacent_find(records.begin(), records.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }) == records.end())
        return;
    // Positions fit 32 bits: replies are capped far below 4 billion members.
    const std::size_t n = records.size();
    std::size_t shared = records[0].first.size();
    for (const auto& r : records) {
        const auto [mine, theirs] = std::mismatch(r.first.begin(), r.first.begin() + std::min(shared, r.first.size()),
                                                  records[0].first.begin());
        shared = static_cast<std::size_t>(mine - r.first.begin());
        (void)theirs;
    }
    std::vector<detail::SortEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i)
        entries[i] = {detail::keyBytesAt(records[i].first, shared), static_cast<std::uint32_t>(i), 0};
    std::sort(entries.begin(), entries.end(), [&records](const detail::SortEntry& a, const detail::SortEntry& b) {
        if (a.keyBytes != b.keyBytes) return a.keyBytes < b.keyBytes;
        const int c = records[a.at].first.compare(records[b.at].first);
        return c != 0 ? c < 0 : a.at < b.at;
    });
    // from of slot i: the record that belongs there. Those that lose to a
    // later duplicate take the last slots, to be dropped.
    std::size_t kept = 0;
    std::size_t dropped = n;
    for (std::size_t i = 0; i < n; ++i) {
        const bool repeated = i + 1 < n && entries[i + 1].keyBytes == entries[i].keyBytes &&
                              records[entries[i + 1].at].first == records[entries[i].at].first;
        entries[repeated ? --dropped : kept++].from = entries[i].at;
    }
    // Each cycle of the permutation followed once; a slot done is marked
    // by from == its own index.
    for (std::size_t start = 0; start < n; ++start) {
        if (entries[start].from == start) continue;
        auto held = std::move(records[start]);
        std::size_t at = start;
        while (entries[at].from != start) {
            const std::size_t next = entries[at].from;
            records[at] = std::move(records[next]);
            entries[at].from = static_cast<std::uint32_t>(at);
            at = next;
        }
        records[at] = std::move(held);
        entries[at].from = static_cast<std::uint32_t>(at);
    }
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
}

// ---------------------------------------------------------------- rules

namespace rule {

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::Type;
}  // namespace detail

// A string; null leaves it as it is.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> string(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        if (text.starts_with('"')) {
            out.*M = decodeStringLiteral(text);
            return {};
        }
        TRY_ASSIGN(Value v, memberValue(text));
        return reader.string(v, f, out.*M);
    }};
}

// An optional string; null makes it absent.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> optString(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        if (text.starts_with('"')) {
            out.*M = decodeStringLiteral(text);
            return {};
        }
        if (text == "null") {
            (out.*M).reset();
            return {};
        }
        TRY_ASSIGN(Value v, memberValue(text));
        return reader.optString(v, f, out.*M);
    }};
}

template <auto M>
constexpr MemberRule<detail::RecordOf<M>> boolean(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        TRY_ASSIGN(Value v, memberValue(text));
        return reader.boolean(v, f, out.*M);
    }};
}

// A list of strings; null empties it.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> stringList(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        TRY_ASSIGN(Value v, memberValue(text));
        return reader.stringList(v, f, out.*M);
    }};
}

// An integer literal (MemberReader::integerLiteral); null leaves it as it is.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> integerLiteral(std::string_view key, std::string_view field,
                                                         std::string_view fieldType = {}) {
    using R = detail::RecordOf<M>;
    return {key, field, fieldType,
            [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
                return reader.integerLiteral(text, f, out.*M);
            }};
}

// An optional integer literal; null makes it absent.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> optIntegerLiteral(std::string_view key, std::string_view field,
                                                            std::string_view fieldType = {}) {
    using R = detail::RecordOf<M>;
    return {key, field, fieldType,
            [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
                if (text == "null") {
                    (out.*M).reset();
                    return {};
                }
                std::int64_t n = 0;
                TRY(reader.integerLiteral(text, f, n));
                out.*M = n;
                return {};
            }};
}

// The member's text as written, null included.
template <auto M>
constexpr MemberRule<detail::RecordOf<M>> rawText(std::string_view key) {
    using R = detail::RecordOf<M>;
    return {key, {}, {}, [](const MemberReader&, std::string_view text, Field, R& out) -> Status {
        out.*M = text;
        return {};
    }};
}

// A nested record, read afresh (null gives the empty record).
template <auto M, const auto& Rules>
constexpr MemberRule<detail::RecordOf<M>> object(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        using S = detail::TypeOf<M>;
        TRY_ASSIGN(out.*M, readObject<S>(reader, text, f, Rules));
        return {};
    }};
}

// An optional nested record; null makes it absent.
template <auto M, const auto& Rules>
constexpr MemberRule<detail::RecordOf<M>> optObject(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        using S = typename detail::TypeOf<M>::value_type;
        if (text == "null") {
            (out.*M).reset();
            return {};
        }
        TRY_ASSIGN(out.*M, readObject<S>(reader, text, f, Rules));
        return {};
    }};
}

namespace detail {
// The records of an array of objects, each named by field in a type error
// as the array is; a null item is the empty record.
template <class S>
Result<std::vector<S>> readList(const MemberReader& reader, std::string_view text, Field field,
                                std::span<const MemberRule<S>> rules) {
    TRY_ASSIGN(std::vector<std::string_view> items, arrayItems(reader, text, field));
    std::vector<S> list;
    list.reserve(items.size());
    for (std::string_view item : items) {
        TRY_ASSIGN(S s, readObject<S>(reader, item, field, rules));
        list.push_back(std::move(s));
    }
    return list;
}
}  // namespace detail

// A list of records; null empties it.
template <auto M, const auto& Rules>
constexpr MemberRule<detail::RecordOf<M>> list(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        using S = typename detail::TypeOf<M>::value_type;
        TRY_ASSIGN(out.*M, detail::readList<S>(reader, text, f, Rules));
        return {};
    }};
}

// An optional list of records; null makes it absent.
template <auto M, const auto& Rules>
constexpr MemberRule<detail::RecordOf<M>> optList(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        using S = typename detail::TypeOf<M>::value_type::value_type;
        if (text == "null") {
            (out.*M).reset();
            return {};
        }
        TRY_ASSIGN(out.*M, detail::readList<S>(reader, text, f, Rules));
        return {};
    }};
}

// An optional map of records by key, each named by field in a type error as
// the map is; null makes it absent, a null value is the empty record. The
// field is a KeyedRecords: sorted once at the end, which a reply of a
// million members needs (a tree node per member costs more than the reading).
template <auto M, const auto& Rules>
constexpr MemberRule<detail::RecordOf<M>> optMap(std::string_view key, std::string_view field) {
    using R = detail::RecordOf<M>;
    return {key, field, {}, [](const MemberReader& reader, std::string_view text, Field f, R& out) -> Status {
        using Map = typename detail::TypeOf<M>::value_type;
        using S = typename Map::value_type::second_type;
        if (text == "null") {
            (out.*M).reset();
            return {};
        }
        TRY(expectObject(reader, text, f));
        Map map;
        TRY(eachMemberOfValid(text, [&](std::string&& k, std::string_view v) -> Status {
            TRY_ASSIGN(S s, readObject<S>(reader, v, f, Rules));
            map.emplace_back(std::move(k), std::move(s));
            return {};
        }));
        sortByKeyLastWins(map);
        out.*M = std::move(map);
        return {};
    }};
}

}  // namespace rule

}  // namespace tolvo::json
