// Workbook endpoints of the document service: render, lint, recalculation,
// scripts and revision download, each in a stateless form (the request
// carries the workbook) and a files-backed form (the request names an
// uploaded file and revision). The response records here are also what the
// commands print in JSON mode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/request.h"
#include "platform/error.h"
#include "platform/json/value.h"
#include "platform/multipart.h"

namespace tolvo::client {

// ---------------------------------------------------------------- records

struct ExecRequest {
    std::string code;
    std::optional<std::string> input;  // raw JSON text; absent (or "null") leaves the key out
    std::string filename;
    std::string title;
    std::string locale;
    std::int64_t timeoutMS = 0;
    std::int64_t maxOutputChars = 0;

    json::Value toJSON() const;
};

struct ExecAccess {
    std::string operation;
    std::string address;
};

struct ExecError {
    std::string type;
    std::string code;
    std::string message;
};

struct ExecResponse {
    bool ok = false;
    std::string stdoutText;
    bool truncated = false;
    std::string result;  // raw JSON text as the service sent it; empty when absent
    std::vector<std::string> images;
    bool writesDetected = false;
    std::vector<ExecAccess> accesses;
    std::optional<std::string> file;        // base64 workbook (stateless forms)
    std::optional<std::string> revisionID;  // new revision (files-backed form)
    std::string spreadsheetID;
    std::string url;
    std::optional<ExecError> error;

    json::Value toJSON() const;
};

struct CalcTouchedCell {
    std::string value;
    std::optional<std::string> formula;
};

struct CellError {
    std::string address;
    std::string code;
    std::optional<std::string> formula;
    std::optional<std::string> detail;
};

struct CalcResponse {
    std::optional<std::map<std::string, CalcTouchedCell>> touched;  // null when absent
    std::vector<std::string> changed;
    std::optional<std::vector<CellError>> errors;  // null when absent
    std::optional<std::string> file;
    std::optional<std::string> revisionID;

    json::Value toJSON() const;
};

struct LintDiagnosticObject {
    std::string kind;
    std::optional<std::string> name;
};

struct LintDiagnostic {
    std::string severity;
    std::string ruleId;
    std::string message;
    std::optional<std::string> location;
    std::optional<LintDiagnosticObject> object;
};

struct LintResponse {
    std::optional<std::vector<LintDiagnostic>> diagnostics;  // null when absent
    std::int64_t total = 0;

    json::Value toJSON() const;
};

// Parse a 200 body; the error is the parser's, to be wrapped by the caller's
// phrase ("parsing lint response: %w", ...).
Result<ExecResponse> parseExecResponse(std::string_view body);
Result<CalcResponse> parseCalcResponse(std::string_view body);
Result<LintResponse> parseLintResponse(std::string_view body);

// An image and the Content-Type the service sent with it.
struct RenderResult {
    std::string bytes;
    std::string contentType;
};

// Arguments shared by the script operations.
struct ExecArgs {
    std::string code;
    std::optional<std::string> input;  // raw JSON text
    std::string filename;
    std::string title;
    std::string locale;
    std::int64_t timeoutMS = 0;
    std::int64_t maxOutputChars = 0;
    bool save = false;
};

// ---------------------------------------------------------------- operations

// Stateless forms: the workbook at path travels with the request.
Result<RenderResult> Render(Client& c, const std::string& path, const SingleParams& params);
Result<LintResponse> Lint(Client& c, const std::string& path, const MultiParams& params);
Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params);
Result<ExecResponse> Exec(Client& c, const std::string& path, const ExecArgs& args);
// Starts a new workbook: nothing is read from path; its base name is the
// default file name.
Result<ExecResponse> ExecCreate(Client& c, const std::string& path, const ExecArgs& args);

// Files-backed forms.
Result<RenderResult> FilesRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                 const SingleParams& params);
Result<LintResponse> FilesLint(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params);
Result<CalcResponse> FilesCalc(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params);
Result<ExecResponse> FilesExec(Client& c, const std::string& fileID, const std::string& revisionID,
                               const ExecArgs& args);
// A revision's bytes; no revision query when revisionID is empty.
Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID);

// ---------------------------------------------------------------- families
// The presentation endpoints are the workbook ones under another path word,
// with their own error parser; these run any family's operations.

struct EndpointFamily {
    std::string_view word;  // "xlsx", "pptx"
    ErrorParser parseError = serviceError;
};

inline constexpr EndpointFamily kWorkbookFamily{"xlsx", serviceError};

// POST /<word>/render of the file at path; GET /files/{id}/<word>/render.
Result<RenderResult> familyRender(Client& c, const EndpointFamily& f, const std::string& path,
                                  const SingleParams& params);
Result<RenderResult> familyFilesRender(Client& c, const EndpointFamily& f, const std::string& fileID,
                                       const std::string& revisionID, const SingleParams& params);
// The lint replies, unparsed: each family has its own record.
Result<RawResponse> familyLint(Client& c, const EndpointFamily& f, const std::string& path,
                               const MultiParams& params);
Result<RawResponse> familyFilesLint(Client& c, const EndpointFamily& f, const std::string& fileID,
                                    const std::string& revisionID, const MultiParams& params);
Result<ExecResponse> familyExec(Client& c, const EndpointFamily& f, const std::string& path, const ExecArgs& args);
Result<ExecResponse> familyExecCreate(Client& c, const EndpointFamily& f, const std::string& path,
                                      const ExecArgs& args);
// extraQuery: keys beyond revision, save and locale ("cache" for workbooks).
Result<ExecResponse> familyFilesExec(Client& c, const EndpointFamily& f, const std::string& fileID,
                                     const std::string& revisionID, const ExecArgs& args,
                                     const MultiParams& extraQuery = {});

// The exec multipart body: the file part (when includeFile) then the "exec"
// field. Returns the body and its Content-Type. boundary: tests pass a fixed
// one; empty means a random one.
Result<std::pair<std::string, std::string>> buildExecMultipartPayload(const std::string& path,
                                                                      const ExecRequest& req,
                                                                      bool includeFile,
                                                                      const multipart::BoundarySource& boundary = {});

}  // namespace tolvo::client
