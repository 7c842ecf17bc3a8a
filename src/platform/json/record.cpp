#include "platform/json/record.h"

namespace tolvo::json {

namespace detail {

std::uint64_t keyBytesAt(const std::string& key, std::size_t offset) {
    // Big-endian, short keys padded with zero bytes: numbers compare as the
    // bytes do, and a tie is settled on the whole keys.
    std::uint64_t bytes = 0;
    for (std::size_t i = offset; i < offset + 8; ++i)
        bytes = (bytes << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return bytes;
}

}  // namespace detail

Result<Value> memberValue(std::string_view text) { return parseGeneric(text, OutOfRange::Keep); }

// The texts come from a scan that found the whole reply valid, so the first
// character tells the kind; the value is parsed only to name a wrong one.
Status expectObject(const MemberReader& reader, std::string_view text, Field field) {
    if (!text.empty() && (text.front() == '{' || text == "null")) return {};
    TRY_ASSIGN(Value v, memberValue(text));
    return fail(reader.typeError(v, field, "object"));
}

Result<MemberTexts> objectMembers(const MemberReader& reader, std::string_view text, Field field) {
    TRY(expectObject(reader, text, field));
    MemberTexts members;
    TRY(eachMemberOfValid(text, [&](std::string&& key, std::string_view value) -> Status {
        members.emplace_back(std::move(key), value);
        return {};
    }));
    return members;
}

Result<std::vector<std::string_view>> arrayItems(const MemberReader& reader, std::string_view text, Field field) {
    if (text == "null") return std::vector<std::string_view>{};
    if (text.empty() || text.front() != '[') {
        TRY_ASSIGN(Value v, memberValue(text));
        return fail(reader.typeError(v, field, "array"));
    }
    return arrayItemTexts(text);
}

}  // namespace tolvo::json
