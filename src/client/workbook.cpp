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
        if (k == "type") return reader.string(m, "ExecError.type", e.type);
        if (k == "code") return reader.string(m, "ExecError.code", e.code);
        if (k == "message") return reader.string(m, "ExecError.message", e.message);
        return {};
    }));
    return e;
}

Result<CalcTouchedCell> readTouchedCell(const Value& v) {
    CalcTouchedCell cell;
    TRY(reader.eachMember(v, "CalcResponse.touched", [&](const std::string& k, const Value& m) -> Status {
        if (k == "value") return reader.string(m, "CalcTouchedCell.value", cell.value);
        if (k == "formula") return reader.optString(m, "CalcTouchedCell.formula", cell.formula);
        return {};
    }));
    return cell;
}

Result<CellError> readCellError(const Value& v) {
    CellError e;
    TRY(reader.eachMember(v, "CalcResponse.errors", [&](const std::string& k, const Value& m) -> Status {
        if (k == "address") return reader.string(m, "CellError.address", e.address);
        if (k == "code") return reader.string(m, "CellError.code", e.code);
        if (k == "formula") return reader.optString(m, "CellError.formula", e.formula);
        if (k == "detail") return reader.optString(m, "CellError.detail", e.detail);
        return {};
    }));
    return e;
}

Result<LintDiagnostic> readDiagnostic(const Value& v) {
    LintDiagnostic d;
    TRY(reader.eachMember(v, "LintResponse.diagnostics", [&](const std::string& k, const Value& m) -> Status {
        if (k == "severity") return reader.string(m, "LintDiagnostic.severity", d.severity);
        if (k == "ruleId") return reader.string(m, "LintDiagnostic.ruleId", d.ruleId);
        if (k == "message") return reader.string(m, "LintDiagnostic.message", d.message);
        if (k == "location") return reader.optString(m, "LintDiagnostic.location", d.location);
        if (k == "object") {
            LintDiagnosticObject o;
            auto readObject = [&](const std::string& ok, const Value& om) -> Status {
                if (ok == "kind") return reader.string(om, "LintDiagnosticObject.kind", o.kind);
                if (ok == "name") return reader.optString(om, "LintDiagnosticObject.name", o.name);
                return {};
            };
            TRY_ASSIGN(bool present, reader.eachMember(m, "LintDiagnostic.object", readObject));
            if (present)
                d.object = std::move(o);
            else
                d.object.reset();
        }
        return {};
    }));
    return d;
}

// ---------------------------------------------------------------- writing records

Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value execErrorJSON(const ExecError& e) {
    return Value::record().set("type", e.type).set("code", e.code).set("message", e.message);
}

// ---------------------------------------------------------------- requests

ExecRequest execRequest(const ExecArgs& a, std::string filename) {
    ExecRequest r;
    r.code = a.code;
    r.input = a.input;
    r.filename = std::move(filename);
    r.title = a.title;
    r.locale = a.locale;
    r.timeoutMS = a.timeoutMS;
    r.maxOutputChars = a.maxOutputChars;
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
    TRY_ASSIGN(RawResponse resp, postPayload(c, "/" + std::string(f.word) + "/exec", query, payload, args.locale,
                                             f.parseError));
    return parseReply(parseExecResponse(resp.body), "parsing exec response: %w");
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
    v.set("code", code);
    // A null input is the same as none.
    if (input && text::trimSpace(*input) != "null" && !text::trimSpace(*input).empty())
        v.set("input", Value::raw(*input));
    v.setIfNotEmpty("filename", filename);
    v.setIfNotEmpty("title", title);
    v.setIfNotEmpty("locale", locale);
    v.setIfNotEmpty("timeout_ms", static_cast<long long>(timeoutMS));
    v.setIfNotEmpty("max_output_chars", static_cast<long long>(maxOutputChars));
    return v;
}

json::Value ExecResponse::toJSON() const {
    Value v = Value::record();
    v.set("ok", ok);
    v.set("stdout", stdoutText);
    v.setIfNotEmpty("truncated", truncated);
    v.setIfNotEmpty("result", Value::raw(result));
    Value imageList = Value::array();
    for (const auto& i : images) imageList.push(i);
    v.setIfNotEmpty("images", std::move(imageList));
    v.setIfNotEmpty("writes_detected", writesDetected);
    Value accessList = Value::array();
    for (const auto& a : accesses)
        accessList.push(Value::record().set("operation", a.operation).set("address", a.address));
    v.setIfNotEmpty("accesses", std::move(accessList));
    if (file) v.set("file", *file);
    if (revisionID) v.set("revision_id", *revisionID);
    v.setIfNotEmpty("spreadsheet_id", spreadsheetID);
    v.setIfNotEmpty("url", url);
    if (error) v.set("error", execErrorJSON(*error));
    return v;
}

json::Value CalcResponse::toJSON() const {
    Value v = Value::record();
    if (touched) {
        Value cells = Value::map();
        for (const auto& [addr, cell] : *touched)
            cells.set(addr, Value::record().set("value", cell.value).set("formula", optText(cell.formula)));
        v.set("touched", std::move(cells));
    } else {
        v.set("touched", Value());
    }
    Value changedList = Value::array();
    for (const auto& a : changed) changedList.push(a);
    v.setIfNotEmpty("changed", std::move(changedList));
    if (errors) {
        Value errorList = Value::array();
        for (const auto& e : *errors)
            errorList.push(Value::record()
                            .set("address", e.address)
                            .set("code", e.code)
                            .set("formula", optText(e.formula))
                            .set("detail", optText(e.detail)));
        v.set("errors", std::move(errorList));
    } else {
        v.set("errors", Value());
    }
    if (file) v.set("file", *file);
    if (revisionID) v.set("revision_id", *revisionID);
    return v;
}

json::Value LintResponse::toJSON() const {
    Value v = Value::record();
    if (diagnostics) {
        Value list = Value::array();
        for (const auto& d : *diagnostics) {
            Value item = Value::record()
                             .set("severity", d.severity)
                             .set("ruleId", d.ruleId)
                             .set("message", d.message)
                             .set("location", optText(d.location));
            if (d.object)
                item.set("object", Value::record().set("kind", d.object->kind).set("name", optText(d.object->name)));
            list.push(std::move(item));
        }
        v.set("diagnostics", std::move(list));
    } else {
        v.set("diagnostics", Value());
    }
    v.set("total", static_cast<long long>(total));
    return v;
}

Result<ExecResponse> parseExecResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    ExecResponse r;
    for (const auto& [k, text] : members) {
        if (k == "result") {
            // Kept as written, null included: the script's value is printed
            // with its own literals.
            r.result = text;
            continue;
        }
        if (!known(k, {"ok", "stdout", "truncated", "images", "writes_detected", "accesses", "file", "revision_id",
                       "spreadsheet_id", "url", "error"}))
            continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text, json::OutOfRange::Keep));
        if (k == "ok") {
            TRY(reader.boolean(m, "ExecResponse.ok", r.ok));
        } else if (k == "stdout") {
            TRY(reader.string(m, "ExecResponse.stdoutText", r.stdoutText));
        } else if (k == "truncated") {
            TRY(reader.boolean(m, "ExecResponse.truncated", r.truncated));
        } else if (k == "images") {
            TRY(reader.stringList(m, "ExecResponse.images", r.images));
        } else if (k == "writes_detected") {
            TRY(reader.boolean(m, "ExecResponse.writes_detected", r.writesDetected));
        } else if (k == "accesses") {
            std::vector<ExecAccess> list;
            TRY(reader.eachItem(m, "ExecResponse.accesses", [&](const Value& item) -> Status {
                ExecAccess a;
                auto readAccess = [&](const std::string& ak, const Value& av) -> Status {
                    if (ak == "operation") return reader.string(av, "ExecAccess.operation", a.operation);
                    if (ak == "address") return reader.string(av, "ExecAccess.address", a.address);
                    return {};
                };
                TRY(reader.eachMember(item, "ExecResponse.accesses", readAccess));
                list.push_back(std::move(a));
                return {};
            }));
            r.accesses = std::move(list);
        } else if (k == "file") {
            TRY(reader.optString(m, "ExecResponse.file", r.file));
        } else if (k == "revision_id") {
            TRY(reader.optString(m, "ExecResponse.revision_id", r.revisionID));
        } else if (k == "spreadsheet_id") {
            TRY(reader.string(m, "ExecResponse.spreadsheet_id", r.spreadsheetID));
        } else if (k == "url") {
            TRY(reader.string(m, "ExecResponse.url", r.url));
        } else if (k == "error") {
            if (m.isNull()) {
                r.error.reset();
            } else {
                TRY_ASSIGN(r.error, readExecError(m));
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
                r.touched = std::move(cells);
            else
                r.touched.reset();
        } else if (k == "changed") {
            TRY(reader.stringList(m, "CalcResponse.changed", r.changed));
        } else if (k == "errors") {
            std::vector<CellError> list;
            TRY_ASSIGN(bool present, reader.eachItem(m, "CalcResponse.errors", [&](const Value& item) -> Status {
                           TRY_ASSIGN(CellError e, readCellError(item));
                           list.push_back(std::move(e));
                           return {};
                       }));
            if (present)
                r.errors = std::move(list);
            else
                r.errors.reset();
        } else if (k == "file") {
            TRY(reader.optString(m, "CalcResponse.file", r.file));
        } else if (k == "revision_id") {
            TRY(reader.optString(m, "CalcResponse.revision_id", r.revisionID));
        }
    }
    return r;
}

Result<LintResponse> parseLintResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    LintResponse r;
    for (const auto& [k, text] : members) {
        if (k == "total") {
            TRY(reader.integerLiteral(text, "LintResponse.total", r.total));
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
            r.diagnostics = std::move(list);
        else
            r.diagnostics.reset();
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
    TRY_ASSIGN(RawResponse resp, postFile(c, path, familySuffix(f, "/render"), multi(params), {}, f.parseError));
    return RenderResult{std::move(resp.body), std::move(resp.contentType)};
}

Result<RenderResult> familyFilesRender(Client& c, const EndpointFamily& f, const std::string& fileID,
                                       const std::string& revisionID, const SingleParams& params) {
    // The revision first: a caller's parameter of the same name replaces it.
    MultiParams q{{"revision", {revisionID}}};
    for (const auto& [k, v] : params) q[k] = {v};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, familySuffix(f, "/render")), q, f.parseError));
    return RenderResult{std::move(resp.body), std::move(resp.contentType)};
}

Result<RawResponse> familyLint(Client& c, const EndpointFamily& f, const std::string& path,
                               const MultiParams& params) {
    return postFile(c, path, familySuffix(f, "/lint"), params, {}, f.parseError);
}

Result<RawResponse> familyFilesLint(Client& c, const EndpointFamily& f, const std::string& fileID,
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
    TRY_ASSIGN(RawResponse resp, postBytes(c, filesSuffix(fileID, familySuffix(f, "/exec")), q, body,
                                           kJSONContentType, args.locale, f.parseError));
    return parseReply(parseExecResponse(resp.body), "parsing exec response: %w");
}

Result<RenderResult> Render(Client& c, const std::string& path, const SingleParams& params) {
    return familyRender(c, kWorkbookFamily, path, params);
}

Result<LintResponse> Lint(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(RawResponse resp, familyLint(c, kWorkbookFamily, path, params));
    return parseReply(parseLintResponse(resp.body), "parsing lint response: %w");
}

Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(RawResponse resp, postFile(c, path, "/xlsx/calc", params));
    return parseReply(parseCalcResponse(resp.body), "parsing calc response: %w");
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
    TRY_ASSIGN(RawResponse resp, familyFilesLint(c, kWorkbookFamily, fileID, revisionID, params));
    return parseReply(parseLintResponse(resp.body), "parsing lint response: %w");
}

Result<CalcResponse> FilesCalc(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params) {
    MultiParams q = params;
    q["revision"] = {revisionID};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, "/xlsx/calc"), q));
    return parseReply(parseCalcResponse(resp.body), "parsing calc response: %w");
}

Result<ExecResponse> FilesExec(Client& c, const std::string& fileID, const std::string& revisionID,
                               const ExecArgs& args) {
    return familyFilesExec(c, kWorkbookFamily, fileID, revisionID, args, {{"cache", {"true"}}});
}

Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID) {
    MultiParams q;
    if (!revisionID.empty()) q["revision"] = {revisionID};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, "/content"), q));
    return std::move(resp.body);
}

}  // namespace tolvo::client
