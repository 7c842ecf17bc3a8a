/*
 * Reads and writes the workbook service's records and sends its workbook requests. Rule tables
 * drive the tolerant JSON decoding of replies, and toJSON/emitJSON turn the same records back into
 * the JSON that commands print. Requests follow one path: an EndpointFamily member picks the
 * stateless form, where the document travels as multipart or streamed upload, or the files-backed
 * form, where a file id and revision go in the path and query; execRequest and addExecQuery split
 * ExecArgs between body and query. The reply is then parsed and wrapped with the operation's
 * phrase. Recalculation and download are fixed to the "/xlsx" and "/files" paths.
 */
#include "client/workbook.h"

#include <array>

#include "platform/fs.h"
#include "platform/json/record.h"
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

namespace rule = json::rule;

// Each rule binds one JSON key to one member of the record; the second string is the member's
// qualified name, used in the reader's messages about that key.
constexpr std::array kExecAccessRules = {
    rule::string<&ExecAccess::operation>("operation", "ExecAccess.operation"),
    rule::string<&ExecAccess::address>("address", "ExecAccess.address"),
};

constexpr std::array kExecErrorRules = {
    rule::string<&ExecError::type>("type", "ExecError.type"),
    rule::string<&ExecError::code>("code", "ExecError.code"),
    rule::string<&ExecError::message>("message", "ExecError.message"),
};

// Members read with the opt rules land in std::optional fields, so an absent key stays apart from
// an empty value. accesses and error reuse the nested tables above, so each element or object is
// checked against its own rules.
constexpr std::array kExecResponseRules = {
    rule::boolean<&ExecResponse::ok>("ok", "ExecResponse.ok"),
    rule::string<&ExecResponse::stdoutText>("stdout", "ExecResponse.stdout"),
    rule::boolean<&ExecResponse::truncated>("truncated", "ExecResponse.truncated"),
    // Kept as written, null included: the script's value is printed with
    // its own literals.
    rule::rawText<&ExecResponse::result>("result"),
    rule::stringList<&ExecResponse::images>("images", "ExecResponse.images"),
    rule::boolean<&ExecResponse::writesDetected>("writes_detected", "ExecResponse.writes_detected"),
    rule::list<&ExecResponse::accesses, kExecAccessRules>("accesses", "ExecResponse.accesses"),
    rule::optString<&ExecResponse::file>("file", "ExecResponse.file"),
    rule::optString<&ExecResponse::revisionID>("revision_id", "ExecResponse.revision_id"),
    rule::string<&ExecResponse::spreadsheetID>("spreadsheet_id", "ExecResponse.spreadsheet_id"),
    rule::string<&ExecResponse::url>("url", "ExecResponse.url"),
    rule::optObject<&ExecResponse::error, kExecErrorRules>("error", "ExecResponse.error"),
};

// Applied to each value of the "touched" map in kCalcResponseRules; the map's keys are the cell
// addresses.
constexpr std::array kTouchedCellRules = {
    rule::string<&CalcTouchedCell::value>("value", "CalcTouchedCell.value"),
    rule::optString<&CalcTouchedCell::formula>("formula", "CalcTouchedCell.formula"),
};

constexpr std::array kCellErrorRules = {
    rule::string<&CellError::address>("address", "CellError.address"),
    rule::string<&CellError::code>("code", "CellError.code"),
    rule::optString<&CellError::formula>("formula", "CellError.formula"),
    rule::optString<&CellError::detail>("detail", "CellError.detail"),
};

// touched is a map keyed by cell address, and errors is a list of cell errors. Both are optional,
// so a reply without them yields nullopt, which emitJSON later prints as null.
constexpr std::array kCalcResponseRules = {
    rule::optMap<&CalcResponse::touched, kTouchedCellRules>("touched", "CalcResponse.touched"),
    rule::stringList<&CalcResponse::changed>("changed", "CalcResponse.changed"),
    rule::optList<&CalcResponse::errors, kCellErrorRules>("errors", "CalcResponse.errors"),
    rule::optString<&CalcResponse::file>("file", "CalcResponse.file"),
    rule::optString<&CalcResponse::revisionID>("revision_id", "CalcResponse.revision_id"),
};

constexpr std::array kDiagnosticObjectRules = {
    rule::string<&LintDiagnosticObject::kind>("kind", "LintDiagnosticObject.kind"),
    rule::optString<&LintDiagnosticObject::name>("name", "LintDiagnosticObject.name"),
};

constexpr std::array kDiagnosticRules = {
    rule::string<&LintDiagnostic::severity>("severity", "LintDiagnostic.severity"),
    rule::string<&LintDiagnostic::ruleId>("ruleId", "LintDiagnostic.ruleId"),
    rule::string<&LintDiagnostic::message>("message", "LintDiagnostic.message"),
    rule::optString<&LintDiagnostic::location>("location", "LintDiagnostic.location"),
    rule::optObject<&LintDiagnostic::object, kDiagnosticObjectRules>("object", "LintDiagnostic.object"),
};

// total is read by integerLiteral into the int64 member; diagnostics stays nullopt when the key is
// missing.
constexpr std::array kLintResponseRules = {
    rule::optList<&LintResponse::diagnostics, kDiagnosticRules>("diagnostics", "LintResponse.diagnostics"),
    rule::integerLiteral<&LintResponse::total>("total", "LintResponse.total"),
};

// ---------------------------------------------------------------- writing records

Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// All three members are written even when empty, unlike the setIfNotEmpty keys of
// ExecResponse::toJSON.
Value execErrorJSON(const ExecError& e) {
    return Value::record().set("type", e.type).set("code", e.code).set("message", e.message);
}

// ---------------------------------------------------------------- requests

ExecRequest execRequest(const ExecArgs& a, std::string filename) {
    // Every ExecArgs field except save is copied. save travels in the query (addExecQuery), and
    // filename is passed in separately so execCreate can supply a default.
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
    // The locale goes to the query here as well as into the exec JSON body through
    // ExecRequest::toJSON.
    if (a.save) q["save"] = {"true"};
    if (!a.locale.empty()) q["locale"] = {a.locale};
}

// The body with the workbook streams it from disk, as an upload does, so a
// large workbook is never held in memory; without one it is small.
Result<UploadPayload> execPayload(const std::string& path, const ExecRequest& req, bool includeFile) {
    // With the file, the exec JSON is marshaled first and then attached as the "exec" field of a
    // streamed upload of path. Without it, buildExecMultipartPayload builds the small body in
    // memory; its body and Content-Type become the payload, with nullptr as the third member.
    if (includeFile) {
        TRY_ASSIGN(std::string execJSON, json::jsonCompactString(req.toJSON()), "marshaling exec request: %w");
        return buildUploadPayload(path, {}, {{"exec", std::move(execJSON)}});
    }
    TRY_ASSIGN(auto payload, buildExecMultipartPayload(path, req, false));
    return UploadPayload{std::move(payload.first), std::move(payload.second), nullptr};
}

// The payload is built before anything is sent, so a marshaling or file error fails with no
// request made. The caller's query (for example create=true) gains save/locale, the path is
// "/<word>/exec", and the answer wait is derived from the script's timeoutMS by scriptAnswerWait.
Result<ExecResponse> postExec(Client& c, const EndpointFamily& f, const std::string& path, const ExecArgs& args,
                              const ExecRequest& req, bool includeFile, MultiParams query) {
    TRY_ASSIGN(UploadPayload payload, execPayload(path, req, includeFile));
    addExecQuery(query, args);
    TRY_ASSIGN(RawResponse resp, postPayload(c, "/" + std::string(f.word) + "/exec", query, payload, args.locale,
                                             f.parseError, scriptAnswerWait(c, args.timeoutMS)));
    return parseReply(parseExecResponse(resp.body), "parsing exec response: %w");
}

// For example, filesSuffix("f1", "/xlsx/calc") gives "/files/f1/xlsx/calc"; the id is inserted as
// it stands.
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
    // code is always written. input goes in raw, not quoted, so it must already be JSON text;
    // input "  null " or "   " leaves the key out.
    Value v = Value::record();
    v.set("code", code);
    // A null input is the same as none.
    if (input && text::trimSpace(*input) != "null" && !text::trimSpace(*input).empty())
        v.set("input", Value::raw(*input));
    // setIfNotEmpty drops empty strings here, and for the two limits a zero leaves timeout_ms or
    // max_output_chars out.
    v.setIfNotEmpty("filename", filename);
    v.setIfNotEmpty("title", title);
    v.setIfNotEmpty("locale", locale);
    v.setIfNotEmpty("timeout_ms", static_cast<long long>(timeoutMS));
    v.setIfNotEmpty("max_output_chars", static_cast<long long>(maxOutputChars));
    return v;
}

// ok and stdout are always present. result is inserted raw, so an empty result is left to
// setIfNotEmpty. The images and accesses lists are built whole and dropped when empty. file and
// revision_id appear whenever set, even as empty strings, while spreadsheet_id and url appear only
// when not empty.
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

// touched and errors are always keyed, null when absent, so a reader can tell "not sent" from an
// empty map or list. changed is left out when empty, and file/revision_id only when set. Cells are
// written in the map's iteration order.
void CalcResponse::emitJSON(json::Emitter& e) const {
    // Writes the string, or null when the optional is empty; used for formula and detail.
    auto optString = [&e](const std::optional<std::string>& s) { s ? e.string(*s) : e.null(); };
    e.beginObject();
    e.key("touched");
    if (touched) {
        e.beginObject();
        for (const auto& [address, cell] : *touched) {
            e.key(address);
            e.beginObject();
            e.key("value");
            e.string(cell.value);
            e.key("formula");
            optString(cell.formula);
            e.endObject();
        }
        e.endObject();
    } else {
        e.null();
    }
    if (!changed.empty()) {
        e.key("changed");
        e.beginArray();
        for (const auto& a : changed) e.string(a);
        e.endArray();
    }
    e.key("errors");
    if (errors) {
        e.beginArray();
        for (const auto& err : *errors) {
            e.beginObject();
            e.key("address");
            e.string(err.address);
            e.key("code");
            e.string(err.code);
            e.key("formula");
            optString(err.formula);
            e.key("detail");
            optString(err.detail);
            e.endObject();
        }
        e.endArray();
    } else {
        e.null();
    }
    if (file) {
        e.key("file");
        e.string(*file);
    }
    if (revisionID) {
        e.key("revision_id");
        e.string(*revisionID);
    }
    e.endObject();
}

// diagnostics is null when absent and an array otherwise. Each diagnostic carries location (null
// when absent), and "object" only when present, with a null name when none. total is always
// written.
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

// Each parser runs the shared tolerant reader over the body with its record's rule table; the
// caller adds the context phrase.
Result<ExecResponse> parseExecResponse(std::string_view body) {
    return json::decodeRecord(reader, body, kExecResponseRules);
}

Result<CalcResponse> parseCalcResponse(std::string_view body) {
    return json::decodeRecord(reader, body, kCalcResponseRules);
}

Result<LintResponse> parseLintResponse(std::string_view body) {
    return json::decodeRecord(reader, body, kLintResponseRules);
}

// ---------------------------------------------------------------- operations

Result<std::pair<std::string, std::string>> buildExecMultipartPayload(const std::string& path, const ExecRequest& req,
                                                                      bool includeFile,
                                                                      const multipart::BoundarySource& boundary) {
    // The file part, when included, comes before the "exec" field. The Content-Type, which carries
    // the boundary, is read before close(), which returns the finished body.
    multipart::Writer w(boundary);
    // A file that cannot be written into the part fails here, before the exec JSON is marshaled.
    if (includeFile) TRY(writeFilePart(w, path));
    TRY_ASSIGN(std::string execJSON, json::jsonCompactString(req.toJSON()), "marshaling exec request: %w");
    w.writeField("exec", execJSON);
    std::string contentType = w.formDataContentType();
    return std::make_pair(w.close(), std::move(contentType));
}

// POSTs the document at path to "/<word>/render", with the single-valued parameters turned into a
// MultiParams by multi(). The reply body and Content-Type are returned unparsed, as the image.
Result<RenderResult> EndpointFamily::render(Client& c, const std::string& path, const SingleParams& params) const {
    TRY_ASSIGN(RawResponse resp, postFile(c, path, familySuffix(*this, "/render"), multi(params), {}, parseError));
    return RenderResult{std::move(resp.body), std::move(resp.contentType)};
}

// A GET on "/files/<id>/<word>/render". Because caller parameters are copied after the revision,
// params {"revision": "r2"} with revisionID "r1" sends revision=r2.
Result<RenderResult> EndpointFamily::filesRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                                 const SingleParams& params) const {
    // The revision first: a caller's parameter of the same name replaces it.
    MultiParams q{{"revision", {revisionID}}};
    for (const auto& [k, v] : params) q[k] = {v};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, familySuffix(*this, "/render")), q, parseError));
    return RenderResult{std::move(resp.body), std::move(resp.contentType)};
}

// The family's parseError turns service errors into this family's messages; the body is returned
// unparsed for DocumentFamily::lint.
Result<RawResponse> EndpointFamily::lintReply(Client& c, const std::string& path, const MultiParams& params) const {
    return postFile(c, path, familySuffix(*this, "/lint"), params, {}, parseError);
}

Result<RawResponse> EndpointFamily::filesLintReply(Client& c, const std::string& fileID, const std::string& revisionID,
                                                   const MultiParams& params) const {
    // Here the revision is assigned after the caller's parameters are copied, so revisionID always
    // wins over a caller's "revision", the reverse of filesRender.
    MultiParams q = params;
    q["revision"] = {revisionID};
    return get(c, filesSuffix(fileID, familySuffix(*this, "/lint")), q, parseError);
}

Result<ExecResponse> EndpointFamily::exec(Client& c, const std::string& path, const ExecArgs& args) const {
    // The document is sent with the request (includeFile true), and the file name is passed as
    // given, possibly empty; no extra query keys are added beyond save/locale.
    return postExec(c, *this, path, args, execRequest(args, args.filename), true, {});
}

Result<ExecResponse> EndpointFamily::execCreate(Client& c, const std::string& path, const ExecArgs& args) const {
    // For example, path "/tmp/out/budget.xlsx" with no filename gives "budget.xlsx". Nothing is
    // read from path, since includeFile is false, and create=true tells the service to start a new
    // document.
    std::string filename = args.filename.empty() ? fs::baseName(path) : args.filename;
    return postExec(c, *this, path, args, execRequest(args, std::move(filename)), false, {{"create", {"true"}}});
}

Result<ExecResponse> EndpointFamily::filesExec(Client& c, const std::string& fileID, const std::string& revisionID,
                                               const ExecArgs& args) const {
    // The files-backed form sends a plain JSON body rather than multipart, and a marshaling
    // failure stops before any request. The query gets cache=true only for families with
    // cacheFilesExec (kWorkbook sets it), then the revision, then save/locale.
    TRY_ASSIGN(std::string body, json::jsonCompactString(execRequest(args, args.filename).toJSON()),
               "marshaling exec body: %w");
    MultiParams q;
    if (cacheFilesExec) q["cache"] = {"true"};
    q["revision"] = {revisionID};
    addExecQuery(q, args);
    TRY_ASSIGN(RawResponse resp, postBytes(c, filesSuffix(fileID, familySuffix(*this, "/exec")), q, body,
                                           kJSONContentType, args.locale, parseError,
                                           scriptAnswerWait(c, args.timeoutMS)));
    return parseReply(parseExecResponse(resp.body), "parsing exec response: %w");
}

// Fixed to "/xlsx/calc" with no family: postFile's remaining arguments, including the error
// parser, stay at their defaults.
Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(RawResponse resp, postFile(c, path, "/xlsx/calc", params));
    return parseReply(parseCalcResponse(resp.body), "parsing calc response: %w");
}

Result<CalcResponse> FilesCalc(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params) {
    // revisionID overrides any "revision" the caller put in params.
    MultiParams q = params;
    q["revision"] = {revisionID};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, "/xlsx/calc"), q));
    return parseReply(parseCalcResponse(resp.body), "parsing calc response: %w");
}

// The body is moved out as raw bytes with no parsing; the revision key is sent only when
// revisionID is set.
Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID) {
    MultiParams q;
    if (!revisionID.empty()) q["revision"] = {revisionID};
    TRY_ASSIGN(RawResponse resp, get(c, filesSuffix(fileID, "/content"), q));
    return std::move(resp.body);
}

}  // namespace tolvo::client
