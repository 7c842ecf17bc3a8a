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

inline constexpr EndpointFamily kPresentationFamily{"pptx", parsePPTXAPIError};

// Stateless forms: the presentation at path travels with the request.
Result<RenderResult> PPTXRender(Client& c, const std::string& path, const SingleParams& params);
Result<PptxLintResponse> PPTXLint(Client& c, const std::string& path, const MultiParams& params);
Result<ExecResponse> PPTXExec(Client& c, const std::string& path, const ExecArgs& args);
// A new presentation: nothing is read from path; its base name is the
// default file name.
Result<ExecResponse> PPTXExecCreate(Client& c, const std::string& path, const ExecArgs& args);

// Files-backed forms.
Result<RenderResult> FilesPPTXRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                     const SingleParams& params);
Result<PptxLintResponse> FilesPPTXLint(Client& c, const std::string& fileID, const std::string& revisionID,
                                       const MultiParams& params);
Result<ExecResponse> FilesPPTXExec(Client& c, const std::string& fileID, const std::string& revisionID,
                                   const ExecArgs& args);

// The declarations text, as the service sent it.
Result<std::string> PPTXExecTypes(Client& c);

}  // namespace tolvo::client
