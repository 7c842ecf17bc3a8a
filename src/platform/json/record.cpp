#include "platform/json/record.h"

namespace tolvo::json {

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
