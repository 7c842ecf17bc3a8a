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
    std::string Code;
    std::optional<std::string> Input;  // raw JSON text; absent (or "null") leaves the key out
    std::string Filename;
    std::string Title;
    std::string Locale;
    std::int64_t TimeoutMS = 0;
    std::int64_t MaxOutputChars = 0;

    json::Value toJSON() const;
};

struct ExecAccess {
    std::string Operation;
    std::string Address;
};

struct ExecError {
    std::string Type;
    std::string Code;
    std::string Message;
};

struct ExecResponse {
    bool Ok = false;
    std::string Stdout;
    bool Truncated = false;
    std::string Result;  // raw JSON text as the service sent it; empty when absent
    std::vector<std::string> Images;
    bool WritesDetected = false;
    std::vector<ExecAccess> Accesses;
    std::optional<std::string> File;        // base64 workbook (stateless forms)
    std::optional<std::string> RevisionID;  // new revision (files-backed form)
    std::string SpreadsheetID;
    std::string URL;
    std::optional<ExecError> Error;

    json::Value toJSON() const;
};

struct CalcTouchedCell {
    std::string Value;
    std::optional<std::string> Formula;
};

struct CellError {
    std::string Address;
    std::string Code;
    std::optional<std::string> Formula;
    std::optional<std::string> Detail;
};

struct CalcResponse {
    std::optional<std::map<std::string, CalcTouchedCell>> Touched;  // null when absent
    std::vector<std::string> Changed;
    std::optional<std::vector<CellError>> Errors;  // null when absent
    std::optional<std::string> File;
    std::optional<std::string> RevisionID;

    json::Value toJSON() const;
};

struct LintDiagnosticObject {
    std::string Kind;
    std::optional<std::string> Name;
};

struct LintDiagnostic {
    std::string Severity;
    std::string RuleId;
    std::string Message;
    std::optional<std::string> Location;
    std::optional<LintDiagnosticObject> Object;
};

struct LintResponse {
    std::optional<std::vector<LintDiagnostic>> Diagnostics;  // null when absent
    std::int64_t Total = 0;

    json::Value toJSON() const;
};

// Parse a 200 body; the error is the parser's, to be wrapped by the caller's
// phrase ("parsing lint response: %w", ...).
Result<ExecResponse> parseExecResponse(std::string_view body);
Result<CalcResponse> parseCalcResponse(std::string_view body);
Result<LintResponse> parseLintResponse(std::string_view body);

// An image and the Content-Type the service sent with it.
struct RenderResult {
    std::string Bytes;
    std::string ContentType;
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
Result<rawResponse> familyLint(Client& c, const EndpointFamily& f, const std::string& path,
                               const MultiParams& params);
Result<rawResponse> familyFilesLint(Client& c, const EndpointFamily& f, const std::string& fileID,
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
