// Document-reading endpoints of the document service: the text of a
// document, or its outline, each in a stateless form (the request carries
// the document) and a files-backed form (the request names an uploaded file
// and revision). The records here are also what `read --json` prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/request.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::client {

// ---------------------------------------------------------------- records

struct ReadMetadata {
    std::optional<std::int64_t> totalPages;
    std::optional<std::int64_t> readPages;
    std::optional<std::int64_t> totalSlides;
    std::optional<std::int64_t> readSlides;
    std::int64_t totalLines = 0;
    std::int64_t offset = 0;  // number of the first returned line (1-based)
    std::int64_t limit = 0;

    json::Value toJSON() const;
};

struct ReadResponse {
    std::string content;
    std::string format;
    ReadMetadata metadata;

    json::Value toJSON() const;
};

struct OutlineEntry {
    std::string title;
    std::int64_t level = 0;
    std::string pages;
    std::string slides;
    std::optional<std::int64_t> offset;
};

struct ReadOutlineMetadata {
    std::optional<std::int64_t> totalPages;
    std::optional<std::int64_t> totalSlides;
    std::optional<std::int64_t> totalLines;

    json::Value toJSON() const;
};

struct ReadOutlineResponse {
    std::optional<std::vector<OutlineEntry>> outline;  // null when absent
    ReadOutlineMetadata metadata;

    json::Value toJSON() const;
};

// Tolerant readers: unknown keys are ignored, a missing or null key leaves
// an optional field absent and a required one at its zero value; a member
// of the wrong type fails the whole record.
Result<ReadResponse> parseReadResponse(std::string_view body);
Result<ReadOutlineResponse> parseReadOutlineResponse(std::string_view body);

// ---------------------------------------------------------------- operations

// POST {prefix}/read with the file at path streamed from disk (reopened per
// attempt) and the query as given.
Result<ReadResponse> Read(Client& c, const std::string& path, const MultiParams& query);
// As Read, with "outline" = "true" added.
Result<ReadOutlineResponse> ReadOutline(Client& c, const std::string& path, const MultiParams& query);
// GET {prefix}/files/{fileID}/read with the query plus "revision".
Result<ReadResponse> FilesRead(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& query);
// As FilesRead, with "outline" = "true" added.
Result<ReadOutlineResponse> FilesReadOutline(Client& c, const std::string& fileID, const std::string& revisionID,
                                             const MultiParams& query);

}  // namespace tolvo::client
