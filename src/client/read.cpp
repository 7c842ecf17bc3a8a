/*
 * Decodes and writes the read and outline records, and sends the four read operations. The
 * stateless forms POST the document from disk to /read; the files-backed forms GET
 * /files/<id>/read with the revision in the query; the outline forms add outline=true. Every reply
 * goes through contentReply or outlineReply, which pass a transport or status failure on unchanged
 * and hand the body to the matching decoder. toJSON writes optional counts only when set, while an
 * unset outline list is written as null.
 */
#include "client/read.h"

#include <array>
#include <utility>

#include "platform/json/record.h"
#include "platform/media_type.h"

namespace tolvo::client {

namespace {

using json::Value;

// Read tolerantly, in the other clients' words for a member of the wrong type.
constexpr json::MemberReader reader(json::kUnmarshalMessage);

namespace rule = json::rule;

// ---------------------------------------------------------------- reading records
// Counts are int fields: integer literals that fit 64 bits (3.0 is
// no count).

constexpr std::array kReadMetadataRules = {
    rule::optIntegerLiteral<&ReadMetadata::totalPages>("total_pages", "ReadMetadata.total_pages", "int"),
    rule::optIntegerLiteral<&ReadMetadata::readPages>("read_pages", "ReadMetadata.read_pages", "int"),
    rule::optIntegerLiteral<&ReadMetadata::totalSlides>("total_slides", "ReadMetadata.total_slides", "int"),
    rule::optIntegerLiteral<&ReadMetadata::readSlides>("read_slides", "ReadMetadata.read_slides", "int"),
    rule::integerLiteral<&ReadMetadata::totalLines>("total_lines", "ReadMetadata.total_lines", "int"),
    rule::integerLiteral<&ReadMetadata::offset>("offset", "ReadMetadata.offset", "int"),
    rule::integerLiteral<&ReadMetadata::limit>("limit", "ReadMetadata.limit", "int"),
};

// The metadata member is a nested object read through kReadMetadataRules, so a wrong-typed count
// there fails the whole response.
constexpr std::array kReadResponseRules = {
    rule::string<&ReadResponse::content>("content", "ReadResponse.content"),
    rule::string<&ReadResponse::format>("format", "ReadResponse.format"),
    rule::object<&ReadResponse::metadata, kReadMetadataRules>("metadata", "ReadResponse.metadata"),
};

// pages and slides are read as text, not counts; only offset is optional.
constexpr std::array kOutlineEntryRules = {
    rule::string<&OutlineEntry::title>("title", "OutlineEntry.title"),
    rule::integerLiteral<&OutlineEntry::level>("level", "OutlineEntry.level", "int"),
    rule::string<&OutlineEntry::pages>("pages", "OutlineEntry.pages"),
    rule::string<&OutlineEntry::slides>("slides", "OutlineEntry.slides"),
    rule::optIntegerLiteral<&OutlineEntry::offset>("offset", "OutlineEntry.offset", "int"),
};

// All three totals are optional, since a document has either pages, slides or lines to count.
constexpr std::array kOutlineMetadataRules = {
    rule::optIntegerLiteral<&ReadOutlineMetadata::totalPages>("total_pages", "ReadOutlineMetadata.total_pages", "int"),
    rule::optIntegerLiteral<&ReadOutlineMetadata::totalSlides>("total_slides", "ReadOutlineMetadata.total_slides",
                                                               "int"),
    rule::optIntegerLiteral<&ReadOutlineMetadata::totalLines>("total_lines", "ReadOutlineMetadata.total_lines", "int"),
};

// An absent or null outline list stays unset, which toJSON writes as null rather than as an empty
// list.
constexpr std::array kReadOutlineResponseRules = {
    rule::optList<&ReadOutlineResponse::outline, kOutlineEntryRules>("outline", "ReadOutlineResponse.outline"),
    rule::object<&ReadOutlineResponse::metadata, kOutlineMetadataRules>("metadata", "ReadOutlineResponse.metadata"),
};

// ---------------------------------------------------------------- writing records

void setCount(Value& v, const char* key, const std::optional<std::int64_t>& n) {
    // An unset count leaves the key out entirely: metadata without pages gives no "total_pages"
    // key at all.
    if (n) v.set(key, *n);
}

// ---------------------------------------------------------------- requests

std::string filesReadSuffix(const std::string& fileID) { return "/files/" + fileID + "/read"; }

MultiParams withOutline(MultiParams query) {
    // Map assignment replaces any "outline" values the caller gave with the single "true".
    query["outline"] = {"true"};
    return query;
}

MultiParams withRevision(MultiParams query, const std::string& revisionID) {
    // Replaces any "revision" the caller gave; an empty revisionID is still sent, as "revision=".
    query["revision"] = {revisionID};
    return query;
}

Result<ReadResponse> contentReply(Result<RawResponse> resp) {
    // A failed exchange, including a non-200 status already turned into an error by get or
    // postFile, is passed on as it came; only the body goes to the decoder, under the "parsing
    // read response" prefix.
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
    // The three required counts are always written, zeros included.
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
    // A present but empty list is written as [], an unset one as null.
    if (outline) {
        Value list = Value::array();
        for (const auto& e : *outline) {
            Value item = Value::record().set("title", e.title).set("level", e.level);
            // Empty pages or slides text is left out, so an entry of a slide deck may carry
            // "slides" and no "pages".
            item.setIfNotEmpty("pages", e.pages);
            item.setIfNotEmpty("slides", e.slides);
            // The offset key appears only when the service sent one.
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
    return json::decodeRecord(reader, body, kReadResponseRules);
}

Result<ReadOutlineResponse> parseReadOutlineResponse(std::string_view body) {
    return json::decodeRecord(reader, body, kReadOutlineResponseRules);
}

// ---------------------------------------------------------------- operations

Result<ReadResponse> Read(Client& c, const std::string& path, const MultiParams& query) {
    // The type comes from detectReadContentType and is passed explicitly, so postFile does not
    // fall back to its own detectContentType.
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
    // The two helpers set different keys, so the order in which they are applied does not change
    // the query.
    return outlineReply(get(c, filesReadSuffix(fileID), withOutline(withRevision(query, revisionID))));
}

}  // namespace tolvo::client
