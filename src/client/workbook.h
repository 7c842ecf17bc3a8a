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
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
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
    // By address in byte order (Sheet1!A10 before Sheet1!A2); null when absent.
    std::optional<json::KeyedRecords<CalcTouchedCell>> touched;
    std::vector<std::string> changed;
    std::optional<std::vector<CellError>> errors;  // null when absent
    std::optional<std::string> file;
    std::optional<std::string> revisionID;

    // Written token by token rather than built as a value tree first: a
    // reply may touch a million cells.
    void emitJSON(json::Emitter& e) const;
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

// ---------------------------------------------------------------- families
// The presentation endpoints are the workbook ones under another path word,
// with their own error parser and lint record: each family is one
// registration (kWorkbook below, kPresentation in pptx.h) whose members run
// its operations.

// What every family's operations share.
struct EndpointFamily {
    std::string_view word;  // "xlsx", "pptx"
    ErrorParser parseError = serviceError;
    // A files-backed script run asks the service to keep the loaded document
    // (cache=true).
    bool cacheFilesExec = false;

    // Stateless forms: the document at path travels with the request.
    // POST /<word>/render.
    Result<RenderResult> render(Client& c, const std::string& path, const SingleParams& params) const;
    Result<ExecResponse> exec(Client& c, const std::string& path, const ExecArgs& args) const;
    // A new document: nothing is read from path; its base name is the
    // default file name.
    Result<ExecResponse> execCreate(Client& c, const std::string& path, const ExecArgs& args) const;

    // Files-backed forms. GET /files/{id}/<word>/render.
    Result<RenderResult> filesRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                     const SingleParams& params) const;
    Result<ExecResponse> filesExec(Client& c, const std::string& fileID, const std::string& revisionID,
                                   const ExecArgs& args) const;

    // The lint replies, unparsed: DocumentFamily reads them into its record.
    Result<RawResponse> lintReply(Client& c, const std::string& path, const MultiParams& params) const;
    Result<RawResponse> filesLintReply(Client& c, const std::string& fileID, const std::string& revisionID,
                                       const MultiParams& params) const;
};

// A family and the record its lint replies are read into.
template <class LintRecord>
struct DocumentFamily : EndpointFamily {
    Result<LintRecord> (*parseLint)(std::string_view body) = nullptr;

    Result<LintRecord> lint(Client& c, const std::string& path, const MultiParams& params) const {
        TRY_ASSIGN(RawResponse resp, lintReply(c, path, params));
        return parseReply(parseLint(resp.body), "parsing lint response: %w");
    }
    Result<LintRecord> filesLint(Client& c, const std::string& fileID, const std::string& revisionID,
                                 const MultiParams& params) const {
        TRY_ASSIGN(RawResponse resp, filesLintReply(c, fileID, revisionID, params));
        return parseReply(parseLint(resp.body), "parsing lint response: %w");
    }
};

inline constexpr DocumentFamily<LintResponse> kWorkbook{{"xlsx", serviceError, true}, parseLintResponse};

// ---------------------------------------------------------------- workbook operations

// Recalculation, stateless and files-backed.
Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params);
Result<CalcResponse> FilesCalc(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params);
// A revision's bytes; no revision query when revisionID is empty.
Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID);

// The exec multipart body: the file part (when includeFile) then the "exec"
// field. Returns the body and its Content-Type. boundary: tests pass a fixed
// one; empty means a random one.
Result<std::pair<std::string, std::string>> buildExecMultipartPayload(const std::string& path,
                                                                      const ExecRequest& req,
                                                                      bool includeFile,
                                                                      const multipart::BoundarySource& boundary = {});

}  // namespace tolvo::client
