#include "client/workbook.h"


#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/multipart.h"
#include "platform/text.h"

namespace tolvo::client {

namespace {

using json::Value;

// ---------------------------------------------------------------- reading records

// The service's records are read tolerantly (see json::MemberReader), with
// the other clients' wording for a member of the wrong type.
constexpr json::MemberReader reader(json::kUnmarshalMessage);

// The top-level members of a record, as written. Values are parsed only for
// the keys a record reads: an unknown key, or a raw one such as a script's
// result, may hold numbers no double can carry.
using MemberTexts = std::vector<std::pair<std::string, std::string_view>>;

bool known(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

Result<ExecError> readExecError(const Value& v) {
    ExecError e;
    TRY(reader.eachMember(v, "ExecResponse.error", [&](const std::string& k, const Value& m) -> Status {
        if (k == "type") return reader.string(m, "ExecError.type", e.Type);
        if (k == "code") return reader.string(m, "ExecError.code", e.Code);
        if (k == "message") return reader.string(m, "ExecError.message", e.Message);
        return {};
    }));
    return e;
}

Result<CalcTouchedCell> readTouchedCell(const Value& v) {
    CalcTouchedCell cell;
    TRY(reader.eachMember(v, "CalcResponse.touched", [&](const std::string& k, const Value& m) -> Status {
        if (k == "value") return reader.string(m, "CalcTouchedCell.value", cell.Value);
        if (k == "formula") return reader.optString(m, "CalcTouchedCell.formula", cell.Formula);
        return {};
    }));
    return cell;
}

Result<CellError> readCellError(const Value& v) {
    CellError e;
    TRY(reader.eachMember(v, "CalcResponse.errors", [&](const std::string& k, const Value& m) -> Status {
        if (k == "address") return reader.string(m, "CellError.address", e.Address);
        if (k == "code") return reader.string(m, "CellError.code", e.Code);
        if (k == "formula") return reader.optString(m, "CellError.formula", e.Formula);
        if (k == "detail") return reader.optString(m, "CellError.detail", e.Detail);
        return {};
    }));
    return e;
}

Result<LintDiagnostic> readDiagnostic(const Value& v) {
    LintDiagnostic d;
    TRY(reader.eachMember(v, "LintResponse.diagnostics", [&](const std::string& k, const Value& m) -> Status {
        if (k == "severity") return reader.string(m, "LintDiagnostic.severity", d.Severity);
        if (k == "ruleId") return reader.string(m, "LintDiagnostic.ruleId", d.RuleId);
        if (k == "message") return reader.string(m, "LintDiagnostic.message", d.Message);
        if (k == "location") return reader.optString(m, "LintDiagnostic.location", d.Location);
        if (k == "object") {
            LintDiagnosticObject o;
            auto readObject = [&](const std::string& ok, const Value& om) -> Status {
                if (ok == "kind") return reader.string(om, "LintDiagnosticObject.kind", o.Kind);
                if (ok == "name") return reader.optString(om, "LintDiagnosticObject.name", o.Name);
                return {};
            };
            TRY_ASSIGN(bool present, reader.eachMember(m, "LintDiagnostic.object", readObject));
            if (present)
                d.Object = std::move(o);
            else
                d.Object.reset();
        }
        return {};
    }));
    return d;
}

// ---------------------------------------------------------------- writing records

Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value execErrorJSON(const ExecError& e) {
    return Value::record().set("type", e.Type).set("code", e.Code).set("message", e.Message);
}

// ---------------------------------------------------------------- requests

ExecRequest execRequest(const ExecArgs& a, std::string filename) {
    ExecRequest r;
    r.Code = a.code;
    r.Input = a.input;
    r.Filename = std::move(filename);
    r.Title = a.title;
    r.Locale = a.locale;
    r.TimeoutMS = a.timeoutMS;
    r.MaxOutputChars = a.maxOutputChars;
    return r;
}

// The query of the script operations beyond their own keys.
void addExecQuery(MultiParams& q, const ExecArgs& a) {
    if (a.save) q["save"] = {"true"};
    if (!a.locale.empty()) q["locale"] = {a.locale};
}

// The body with the workbook streams it from disk, as an upload does, so a
// large workbook is never held in memory; without one it is small.
Result<UploadPayload> execPayload(const std::string& path, const ExecRequest& req, bool includeFile) {
    if (includeFile) {
        TRY_ASSIGN(std::string execJSON, json::jsonCompactString(req.toJSON()), "marshaling exec request: %w");
        return buildUploadPayload(path, {}, {{"exec", std::move(execJSON)}});
    }
    TRY_ASSIGN(auto payload, buildExecMultipartPayload(path, req, false));
    return UploadPayload{std::move(payload.first), std::move(payload.second), nullptr};
}

Result<ExecResponse> postExec(Client& c, const EndpointFamily& f, const std::string& path, const ExecArgs& args,
                              const ExecRequest& req, bool includeFile, MultiParams query) {
    TRY_ASSIGN(UploadPayload payload, execPayload(path, req, includeFile));
    addExecQuery(query, args);
    TRY_ASSIGN(rawResponse resp, postPayload(c, "/" + std::string(f.word) + "/exec", query, payload, args.locale,
                                             f.parseError));
    return parseReply(parseExecResponse(resp.Body), "parsing exec response: %w");
}

std::string filesSuffix(const std::string& fileID, std::string_view rest) {
    return "/files/" + fileID + std::string(rest);
}

// "/<word><rest>", "/files/<id>/<word><rest>".
std::string familySuffix(const EndpointFamily& f, std::string_view rest) {
    return "/" + std::string(f.word) + std::string(rest);
}

}  // namespace

// ---------------------------------------------------------------- records

json::Value ExecRequest::toJSON() const {
    Value v = Value::record();
    v.set("code", Code);
    // A null input is the same as none.
    if (Input && text::trimSpace(*Input) != "null" && !text::trimSpace(*Input).empty())
        v.set("input", Value::raw(*Input));
    v.setIfNotEmpty("filename", Filename);
    v.setIfNotEmpty("title", Title);
    v.setIfNotEmpty("locale", Locale);
    v.setIfNotEmpty("timeout_ms", static_cast<long long>(TimeoutMS));
    v.setIfNotEmpty("max_output_chars", static_cast<long long>(MaxOutputChars));
    return v;
}

json::Value ExecResponse::toJSON() const {
    Value v = Value::record();
    v.set("ok", Ok);
    v.set("stdout", Stdout);
    v.setIfNotEmpty("truncated", Truncated);
    v.setIfNotEmpty("result", Value::raw(Result));
    Value images = Value::array();
    for (const auto& i : Images) images.push(i);
    v.setIfNotEmpty("images", std::move(images));
    v.setIfNotEmpty("writes_detected", WritesDetected);
    Value accesses = Value::array();
    for (const auto& a : Accesses)
        accesses.push(Value::record().set("operation", a.Operation).set("address", a.Address));
    v.setIfNotEmpty("accesses", std::move(accesses));
    if (File) v.set("file", *File);
    if (RevisionID) v.set("revision_id", *RevisionID);
    v.setIfNotEmpty("spreadsheet_id", SpreadsheetID);
    v.setIfNotEmpty("url", URL);
    if (Error) v.set("error", execErrorJSON(*Error));
    return v;
}

json::Value CalcResponse::toJSON() const {
    Value v = Value::record();
    if (Touched) {
        Value cells = Value::map();
        for (const auto& [addr, cell] : *Touched)
            cells.set(addr, Value::record().set("value", cell.Value).set("formula", optText(cell.Formula)));
        v.set("touched", std::move(cells));
    } else {
        v.set("touched", Value());
    }
    Value changed = Value::array();
    for (const auto& a : Changed) changed.push(a);
    v.setIfNotEmpty("changed", std::move(changed));
    if (Errors) {
        Value errors = Value::array();
        for (const auto& e : *Errors)
            errors.push(Value::record()
                            .set("address", e.Address)
                            .set("code", e.Code)
                            .set("formula", optText(e.Formula))
                            .set("detail", optText(e.Detail)));
        v.set("errors", std::move(errors));
    } else {
        v.set("errors", Value());
    }
    if (File) v.set("file", *File);
    if (RevisionID) v.set("revision_id", *RevisionID);
    return v;
}

json::Value LintResponse::toJSON() const {
    Value v = Value::record();
    if (Diagnostics) {
        Value list = Value::array();
        for (const auto& d : *Diagnostics) {
            Value item = Value::record()
                             .set("severity", d.Severity)
                             .set("ruleId", d.RuleId)
                             .set("message", d.Message)
                             .set("location", optText(d.Location));
            if (d.Object)
                item.set("object", Value::record().set("kind", d.Object->Kind).set("name", optText(d.Object->Name)));
            list.push(std::move(item));
        }
        v.set("diagnostics", std::move(list));
    } else {
        v.set("diagnostics", Value());
    }
    v.set("total", static_cast<long long>(Total));
    return v;
}

Result<ExecResponse> parseExecResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    ExecResponse r;
    for (const auto& [k, text] : members) {
        if (k == "result") {
            // Kept as written, null included: the script's value is printed
            // with its own literals.
            r.Result = text;
            continue;
        }
        if (!known(k, {"ok", "stdout", "truncated", "images", "writes_detected", "accesses", "file", "revision_id",
                       "spreadsheet_id", "url", "error"}))
            continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text, json::OutOfRange::Keep));
        if (k == "ok") {
            TRY(reader.boolean(m, "ExecResponse.ok", r.Ok));
        } else if (k == "stdout") {
            TRY(reader.string(m, "ExecResponse.stdout", r.Stdout));
        } else if (k == "truncated") {
            TRY(reader.boolean(m, "ExecResponse.truncated", r.Truncated));
        } else if (k == "images") {
            TRY(reader.stringList(m, "ExecResponse.images", r.Images));
        } else if (k == "writes_detected") {
            TRY(reader.boolean(m, "ExecResponse.writes_detected", r.WritesDetected));
        } else if (k == "accesses") {
            std::vector<ExecAccess> list;
            TRY(reader.eachItem(m, "ExecResponse.accesses", [&](const Value& item) -> Status {
                ExecAccess a;
                auto readAccess = [&](const std::string& ak, const Value& av) -> Status {
                    if (ak == "operation") return reader.string(av, "ExecAccess.operation", a.Operation);
                    if (ak == "address") return reader.string(av, "ExecAccess.address", a.Address);
                    return {};
                };
                TRY(reader.eachMember(item, "ExecResponse.accesses", readAccess));
                list.push_back(std::move(a));
                return {};
            }));
            r.Accesses = std::move(list);
        } else if (k == "file") {
            TRY(reader.optString(m, "ExecResponse.file", r.File));
        } else if (k == "revision_id") {
            TRY(reader.optString(m, "ExecResponse.revision_id", r.RevisionID));
        } else if (k == "spreadsheet_id") {
            TRY(reader.string(m, "ExecResponse.spreadsheet_id", r.SpreadsheetID));
        } else if (k == "url") {
            TRY(reader.string(m, "ExecResponse.url", r.URL));
        } else if (k == "error") {
            if (m.isNull()) {
                r.Error.reset();
            } else {
                TRY_ASSIGN(r.Error, readExecError(m));
            }
        }
    }
    return r;
}

Result<CalcResponse> parseCalcResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    CalcResponse r;
    for (const auto& [k, text] : members) {
        if (!known(k, {"touched", "changed", "errors", "file", "revision_id"})) continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text, json::OutOfRange::Keep));
        if (k == "touched") {
            std::map<std::string, CalcTouchedCell> cells;
            auto readCell = [&](const std::string& addr, const Value& cv) -> Status {
                TRY_ASSIGN(cells[addr], readTouchedCell(cv));
                return {};
            };
            TRY_ASSIGN(bool present, reader.eachMember(m, "CalcResponse.touched", readCell));
            if (present)
                r.Touched = std::move(cells);
            else
                r.Touched.reset();
        } else if (k == "changed") {
            TRY(reader.stringList(m, "CalcResponse.changed", r.Changed));
        } else if (k == "errors") {
            std::vector<CellError> list;
            TRY_ASSIGN(bool present, reader.eachItem(m, "CalcResponse.errors", [&](const Value& item) -> Status {
                           TRY_ASSIGN(CellError e, readCellError(item));
                           list.push_back(std::move(e));
                           return {};
                       }));
            if (present)
                r.Errors = std::move(list);
            else
                r.Errors.reset();
        } else if (k == "file") {
            TRY(reader.optString(m, "CalcResponse.file", r.File));
        } else if (k == "revision_id") {
            TRY(reader.optString(m, "CalcResponse.revision_id", r.RevisionID));
        }
    }
    return r;
}

Result<LintResponse> parseLintResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    LintResponse r;
    for (const auto& [k, text] : members) {
        if (k == "total") {
            TRY(reader.integerLiteral(text, "LintResponse.total", r.Total));
            continue;
        }
        if (k != "diagnostics") continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text, json::OutOfRange::Keep));
        std::vector<LintDiagnostic> list;
        TRY_ASSIGN(bool present, reader.eachItem(m, "LintResponse.diagnostics", [&](const Value& item) -> Status {
                       TRY_ASSIGN(LintDiagnostic d, readDiagnostic(item));
                       list.push_back(std::move(d));
                       return {};
                   }));
        if (present)
            r.Diagnostics = std::move(list);
        else
            r.Diagnostics.reset();
    }
    return r;
}

// ---------------------------------------------------------------- operations

Result<std::pair<std::string, std::string>> buildExecMultipartPayload(const std::string& path, const ExecRequest& req,
                                                                      bool includeFile,
                                                                      const multipart::BoundarySource& boundary) {
    multipart::Writer w(boundary);
    if (includeFile) TRY(writeFilePart(w, path));
    TRY_ASSIGN(std::string execJSON, json::jsonCompactString(req.toJSON()), "marshaling exec request: %w");
    w.writeField("exec", execJSON);
    std::string contentType = w.formDataContentType();
    return std::make_pair(w.close(), std::move(contentType));
}

Result<RenderResult> familyRender(Client& c, const EndpointFamily& f, const std::string& path,
                                  const SingleParams& params) {
    TRY_ASSIGN(rawResponse resp, postFile(c, path, familySuffix(f, "/render"), multi(params), {}, f.parseError));
    return RenderResult{std::move(resp.Body), std::move(resp.ContentType)};
}

Result<RenderResult> familyFilesRender(Client& c, const EndpointFamily& f, const std::string& fileID,
                                       const std::string& revisionID, const SingleParams& params) {
    // The revision first: a caller's parameter of the same name replaces it.
    MultiParams q{{"revision", {revisionID}}};
    for (const auto& [k, v] : params) q[k] = {v};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, familySuffix(f, "/render")), q, f.parseError));
    return RenderResult{std::move(resp.Body), std::move(resp.ContentType)};
}

Result<rawResponse> familyLint(Client& c, const EndpointFamily& f, const std::string& path,
                               const MultiParams& params) {
    return postFile(c, path, familySuffix(f, "/lint"), params, {}, f.parseError);
}

Result<rawResponse> familyFilesLint(Client& c, const EndpointFamily& f, const std::string& fileID,
                                    const std::string& revisionID, const MultiParams& params) {
    MultiParams q = params;
    q["revision"] = {revisionID};
    return get(c, filesSuffix(fileID, familySuffix(f, "/lint")), q, f.parseError);
}

Result<ExecResponse> familyExec(Client& c, const EndpointFamily& f, const std::string& path, const ExecArgs& args) {
    return postExec(c, f, path, args, execRequest(args, args.filename), true, {});
}

Result<ExecResponse> familyExecCreate(Client& c, const EndpointFamily& f, const std::string& path,
                                      const ExecArgs& args) {
    std::string filename = args.filename.empty() ? fs::baseName(path) : args.filename;
    return postExec(c, f, path, args, execRequest(args, std::move(filename)), false, {{"create", {"true"}}});
}

Result<ExecResponse> familyFilesExec(Client& c, const EndpointFamily& f, const std::string& fileID,
                                     const std::string& revisionID, const ExecArgs& args,
                                     const MultiParams& extraQuery) {
    TRY_ASSIGN(std::string body, json::jsonCompactString(execRequest(args, args.filename).toJSON()),
               "marshaling exec body: %w");
    MultiParams q = extraQuery;
    q["revision"] = {revisionID};
    addExecQuery(q, args);
    TRY_ASSIGN(rawResponse resp, postBytes(c, filesSuffix(fileID, familySuffix(f, "/exec")), q, body,
                                           kJSONContentType, args.locale, f.parseError));
    return parseReply(parseExecResponse(resp.Body), "parsing exec response: %w");
}

Result<RenderResult> Render(Client& c, const std::string& path, const SingleParams& params) {
    return familyRender(c, kWorkbookFamily, path, params);
}

Result<LintResponse> Lint(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, familyLint(c, kWorkbookFamily, path, params));
    return parseReply(parseLintResponse(resp.Body), "parsing lint response: %w");
}

Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, postFile(c, path, "/xlsx/calc", params));
    return parseReply(parseCalcResponse(resp.Body), "parsing calc response: %w");
}

Result<ExecResponse> Exec(Client& c, const std::string& path, const ExecArgs& args) {
    return familyExec(c, kWorkbookFamily, path, args);
}

Result<ExecResponse> ExecCreate(Client& c, const std::string& path, const ExecArgs& args) {
    return familyExecCreate(c, kWorkbookFamily, path, args);
}

Result<RenderResult> FilesRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                 const SingleParams& params) {
    return familyFilesRender(c, kWorkbookFamily, fileID, revisionID, params);
}

Result<LintResponse> FilesLint(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, familyFilesLint(c, kWorkbookFamily, fileID, revisionID, params));
    return parseReply(parseLintResponse(resp.Body), "parsing lint response: %w");
}

Result<CalcResponse> FilesCalc(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params) {
    MultiParams q = params;
    q["revision"] = {revisionID};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, "/xlsx/calc"), q));
    return parseReply(parseCalcResponse(resp.Body), "parsing calc response: %w");
}

Result<ExecResponse> FilesExec(Client& c, const std::string& fileID, const std::string& revisionID,
                               const ExecArgs& args) {
    return familyFilesExec(c, kWorkbookFamily, fileID, revisionID, args, {{"cache", {"true"}}});
}

Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID) {
    MultiParams q;
    if (!revisionID.empty()) q["revision"] = {revisionID};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, "/content"), q));
    return std::move(resp.Body);
}

}  // namespace tolvo::client
