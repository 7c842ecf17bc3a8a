// Presentation endpoints of the document service: render one slide, lint,
// run a script, and the script sandbox's type declarations. They are the
// workbook endpoints under the path word "pptx", with their own error
// parser and lint record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/workbook.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::client {

struct PptxLintDiagnostic {
    std::string severity;
    std::string ruleId;
    std::string message;
    std::optional<std::string> location;
    std::optional<std::int64_t> slideNumber;
    std::optional<std::string> slideId;
    std::optional<std::string> shapeId;
    std::optional<std::string> shapeName;
};

struct PptxLintResponse {
    std::optional<std::vector<PptxLintDiagnostic>> diagnostics;  // null when absent
    std::int64_t total = 0;

    // Location and the slide and shape fields are written as null when absent.
    json::Value toJSON() const;
};

Result<PptxLintResponse> parsePPTXLintResponse(std::string_view body);

// parseAPIError, with the presentation wording for "invalid_mime_type".
Error parsePPTXAPIError(int status, std::string_view body, std::string_view retryAfter);

// The workbook operations under "pptx": render one slide, lint, run a script.
inline constexpr DocumentFamily<PptxLintResponse> kPresentation{{"pptx", parsePPTXAPIError}, parsePPTXLintResponse};

// The declarations text, as the service sent it.
Result<std::string> PPTXExecTypes(Client& c);

}  // namespace tolvo::client
