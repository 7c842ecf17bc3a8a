#include "client/read.h"

#include <utility>

#include "platform/json/reader.h"
#include "platform/media_type.h"
#include "platform/text.h"

namespace tolvo::client {

namespace {

using json::Value;

// Read tolerantly, in the other clients' words for a member of the wrong type.
constexpr json::MemberReader reader(json::kUnmarshalMessage);

using MemberTexts = std::vector<std::pair<std::string, std::string_view>>;

// ---------------------------------------------------------------- reading records
// Values are read from their texts as written: counts are integer literals
// (3.0 is no count), and only the members a record asks for are parsed.

// The members of a nested object, whose text the reply's own scan has
// already found valid; null has none.
Result<MemberTexts> objectMembers(std::string_view text, json::Field field) {
    if (!text.empty() && (text.front() == '{' || text == "null")) return json::objectMemberTexts(text);
    TRY_ASSIGN(Value v, json::parseGeneric(text, json::OutOfRange::Keep));
    return fail(reader.typeError(v, field, "object"));
}

// The items of a nested array as texts, in order; null has none.
Result<std::vector<std::string_view>> arrayItems(std::string_view text, json::Field field) {
    if (text == "null") return std::vector<std::string_view>{};
    if (text.empty() || text.front() != '[') {
        TRY_ASSIGN(Value v, json::parseGeneric(text, json::OutOfRange::Keep));
        return fail(reader.typeError(v, field, "array"));
    }
    return json::arrayItemTexts(text);
}

Status readString(std::string_view text, json::Field field, std::string& out) {
    TRY_ASSIGN(Value v, json::parseGeneric(text, json::OutOfRange::Keep));
    return reader.string(v, field, out);
}

// Go-style int fields: an integer literal that fits 64 bits.
Status readCount(std::string_view text, std::string_view field, std::int64_t& out) {
    return reader.integerLiteral(text, json::Field(field, "int"), out);
}

Status readOptCount(std::string_view text, std::string_view field, std::optional<std::int64_t>& out) {
    if (text == "null") {
        out.reset();
        return {};
    }
    std::int64_t n = 0;
    TRY(readCount(text, field, n));
    out = n;
    return {};
}

Result<ReadMetadata> readMetadata(std::string_view text) {
    TRY_ASSIGN(MemberTexts members, objectMembers(text, "ReadResponse.metadata"));
    ReadMetadata m;
    for (const auto& [k, v] : members) {
        if (k == "total_pages") TRY(readOptCount(v, "ReadMetadata.total_pages", m.totalPages));
        else if (k == "read_pages") TRY(readOptCount(v, "ReadMetadata.read_pages", m.readPages));
        else if (k == "total_slides") TRY(readOptCount(v, "ReadMetadata.total_slides", m.totalSlides));
        else if (k == "read_slides") TRY(readOptCount(v, "ReadMetadata.read_slides", m.readSlides));
        else if (k == "total_lines") TRY(readCount(v, "ReadMetadata.total_lines", m.totalLines));
        else if (k == "offset") TRY(readCount(v, "ReadMetadata.offset", m.offset));
        else if (k == "limit") TRY(readCount(v, "ReadMetadata.limit", m.limit));
    }
    return m;
}

Result<OutlineEntry> readOutlineEntry(std::string_view text) {
    TRY_ASSIGN(MemberTexts members, objectMembers(text, "ReadOutlineResponse.outline"));
    OutlineEntry e;
    for (const auto& [k, v] : members) {
        if (k == "title") TRY(readString(v, "OutlineEntry.title", e.title));
        else if (k == "level") TRY(readCount(v, "OutlineEntry.level", e.level));
        else if (k == "pages") TRY(readString(v, "OutlineEntry.pages", e.pages));
        else if (k == "slides") TRY(readString(v, "OutlineEntry.slides", e.slides));
        else if (k == "offset") TRY(readOptCount(v, "OutlineEntry.offset", e.offset));
    }
    return e;
}

Result<ReadOutlineMetadata> readOutlineMetadata(std::string_view text) {
    TRY_ASSIGN(MemberTexts members, objectMembers(text, "ReadOutlineResponse.metadata"));
    ReadOutlineMetadata m;
    for (const auto& [k, v] : members) {
        if (k == "total_pages") TRY(readOptCount(v, "ReadOutlineMetadata.total_pages", m.totalPages));
        else if (k == "total_slides") TRY(readOptCount(v, "ReadOutlineMetadata.total_slides", m.totalSlides));
        else if (k == "total_lines") TRY(readOptCount(v, "ReadOutlineMetadata.total_lines", m.totalLines));
    }
    return m;
}

// ---------------------------------------------------------------- writing records

void setCount(Value& v, const char* key, const std::optional<std::int64_t>& n) {
    if (n) v.set(key, *n);
}

// ---------------------------------------------------------------- requests

std::string filesReadSuffix(const std::string& fileID) { return "/files/" + fileID + "/read"; }

MultiParams withOutline(MultiParams query) {
    query["outline"] = {"true"};
    return query;
}

MultiParams withRevision(MultiParams query, const std::string& revisionID) {
    query["revision"] = {revisionID};
    return query;
}

Result<ReadResponse> contentReply(Result<RawResponse> resp) {
    if (!resp) return fail(std::move(resp.error()));
    return parseReply(parseReadResponse(resp->body), "parsing read response: %w");
}

Result<ReadOutlineResponse> outlineReply(Result<RawResponse> resp) {
    if (!resp) return fail(std::move(resp.error()));
    return parseReply(parseReadOutlineResponse(resp->body), "parsing read outline response: %w");
}

}  // namespace

// ---------------------------------------------------------------- records

json::Value ReadMetadata::toJSON() const {
    Value v = Value::record();
    setCount(v, "total_pages", totalPages);
    setCount(v, "read_pages", readPages);
    setCount(v, "total_slides", totalSlides);
    setCount(v, "read_slides", readSlides);
    v.set("total_lines", totalLines);
    v.set("offset", offset);
    v.set("limit", limit);
    return v;
}

json::Value ReadResponse::toJSON() const {
    return Value::record().set("content", content).set("format", format).set("metadata", metadata.toJSON());
}

json::Value ReadOutlineMetadata::toJSON() const {
    Value v = Value::record();
    setCount(v, "total_pages", totalPages);
    setCount(v, "total_slides", totalSlides);
    setCount(v, "total_lines", totalLines);
    return v;
}

json::Value ReadOutlineResponse::toJSON() const {
    Value v = Value::record();
    if (outline) {
        Value list = Value::array();
        for (const auto& e : *outline) {
            Value item = Value::record().set("title", e.title).set("level", e.level);
            item.setIfNotEmpty("pages", e.pages);
            item.setIfNotEmpty("slides", e.slides);
            setCount(item, "offset", e.offset);
            list.push(std::move(item));
        }
        v.set("outline", std::move(list));
    } else {
        v.set("outline", Value());
    }
    v.set("metadata", metadata.toJSON());
    return v;
}

Result<ReadResponse> parseReadResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    ReadResponse r;
    for (const auto& [k, text] : members) {
        if (k == "content") TRY(readString(text, "ReadResponse.content", r.content));
        else if (k == "format") TRY(readString(text, "ReadResponse.format", r.format));
        else if (k == "metadata") {
            TRY_ASSIGN(r.metadata, readMetadata(text));
        }
    }
    return r;
}

Result<ReadOutlineResponse> parseReadOutlineResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    ReadOutlineResponse r;
    for (const auto& [k, text] : members) {
        if (k == "outline") {
            if (text == "null") {
                r.outline.reset();
                continue;
            }
            TRY_ASSIGN(auto items, arrayItems(text, "ReadOutlineResponse.outline"));
            std::vector<OutlineEntry> entries;
            entries.reserve(items.size());
            for (auto item : items) {
                TRY_ASSIGN(OutlineEntry e, readOutlineEntry(item));
                entries.push_back(std::move(e));
            }
            r.outline = std::move(entries);
        } else if (k == "metadata") {
            TRY_ASSIGN(r.metadata, readOutlineMetadata(text));
        }
    }
    return r;
}

// ---------------------------------------------------------------- operations

Result<ReadResponse> Read(Client& c, const std::string& path, const MultiParams& query) {
    return contentReply(postFile(c, path, "/read", query, media_type::detectReadContentType(path)));
}

Result<ReadOutlineResponse> ReadOutline(Client& c, const std::string& path, const MultiParams& query) {
    return outlineReply(postFile(c, path, "/read", withOutline(query), media_type::detectReadContentType(path)));
}

Result<ReadResponse> FilesRead(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& query) {
    return contentReply(get(c, filesReadSuffix(fileID), withRevision(query, revisionID)));
}

Result<ReadOutlineResponse> FilesReadOutline(Client& c, const std::string& fileID, const std::string& revisionID,
                                             const MultiParams& query) {
    return outlineReply(get(c, filesReadSuffix(fileID), withOutline(withRevision(query, revisionID))));
}

}  // namespace tolvo::client
