#include "client/workbook.h"

#include "client/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/multipart.h"
#include "platform/text.h"

namespace tolvo::client {

namespace {

using json::Value;

// ---------------------------------------------------------------- reading records

// The service's records are read tolerantly: unknown keys are skipped and a
// null leaves a field at its zero value (an optional one absent). A value of
// the wrong kind fails the whole record: a half-read reply is worse than none.

const char* kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
        case Value::Kind::Uint:
        case Value::Kind::Number:
            return "number";
        case Value::Kind::String:
        case Value::Kind::Raw:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Record:
        case Value::Kind::Map:
            return "object";
    }
    return "value";
}

std::unexpected<Error> typeError(std::string_view got, std::string_view field, std::string_view want) {
    return fail(fmt::format("json: cannot unmarshal {} into {} of type {}", got, field, want));
}

Status readString(const Value& v, std::string_view field, std::string& out) {
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::String) return typeError(kindName(v), field, "string");
    out = v.asString();
    return {};
}

Status readOptString(const Value& v, std::string_view field, std::optional<std::string>& out) {
    if (v.isNull()) {
        out.reset();
        return {};
    }
    if (v.kind() != Value::Kind::String) return typeError(kindName(v), field, "string");
    out = v.asString();
    return {};
}

Status readBool(const Value& v, std::string_view field, bool& out) {
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::Bool) return typeError(kindName(v), field, "bool");
    out = v.asBool();
    return {};
}

// Walks an object's members; false from a null (the caller resets the field).
Result<bool> eachMember(const Value& v, std::string_view field,
                        const std::function<Status(const std::string&, const Value&)>& fn) {
    if (v.isNull()) return false;
    if (v.kind() != Value::Kind::Map) return typeError(kindName(v), field, "object");
    for (const auto& [key, member] : v.members()) TRY(fn(key, member));
    return true;
}

// Walks a list's items; false from a null.
Result<bool> eachItem(const Value& v, std::string_view field, const std::function<Status(const Value&)>& fn) {
    if (v.isNull()) return false;
    if (v.kind() != Value::Kind::Array) return typeError(kindName(v), field, "array");
    for (const Value& item : v.items()) TRY(fn(item));
    return true;
}

Status readStringList(const Value& v, std::string_view field, std::vector<std::string>& out) {
    std::vector<std::string> list;
    TRY(eachItem(v, field, [&](const Value& item) -> Status {
        list.emplace_back();
        return readString(item, field, list.back());
    }));
    out = std::move(list);
    return {};
}

// An integer from its literal, as written: 3.0 or 1e3 is not an integer.
Status readInt(std::string_view text, std::string_view field, std::int64_t& out) {
    if (text == "null") return {};
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
        out = n;
        return {};
    }
    bool number = !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
    if (number) return typeError(fmt::format("number {}", text), field, "int64");
    TRY_ASSIGN(Value v, json::parseGeneric(text));
    return typeError(kindName(v), field, "int64");
}

// The top-level members of a record, as written. Values are parsed only for
// the keys a record reads: an unknown key, or a raw one such as a script's
// result, may hold numbers no double can carry.
using MemberTexts = std::vector<std::pair<std::string, std::string>>;

bool known(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

Result<ExecError> readExecError(const Value& v) {
    ExecError e;
    TRY(eachMember(v, "ExecResponse.error", [&](const std::string& k, const Value& m) -> Status {
        if (k == "type") return readString(m, "ExecError.type", e.Type);
        if (k == "code") return readString(m, "ExecError.code", e.Code);
        if (k == "message") return readString(m, "ExecError.message", e.Message);
        return {};
    }));
    return e;
}

Result<CalcTouchedCell> readTouchedCell(const Value& v) {
    CalcTouchedCell cell;
    TRY(eachMember(v, "CalcResponse.touched", [&](const std::string& k, const Value& m) -> Status {
        if (k == "value") return readString(m, "CalcTouchedCell.value", cell.Value);
        if (k == "formula") return readOptString(m, "CalcTouchedCell.formula", cell.Formula);
        return {};
    }));
    return cell;
}

Result<CellError> readCellError(const Value& v) {
    CellError e;
    TRY(eachMember(v, "CalcResponse.errors", [&](const std::string& k, const Value& m) -> Status {
        if (k == "address") return readString(m, "CellError.address", e.Address);
        if (k == "code") return readString(m, "CellError.code", e.Code);
        if (k == "formula") return readOptString(m, "CellError.formula", e.Formula);
        if (k == "detail") return readOptString(m, "CellError.detail", e.Detail);
        return {};
    }));
    return e;
}

Result<LintDiagnostic> readDiagnostic(const Value& v) {
    LintDiagnostic d;
    TRY(eachMember(v, "LintResponse.diagnostics", [&](const std::string& k, const Value& m) -> Status {
        if (k == "severity") return readString(m, "LintDiagnostic.severity", d.Severity);
        if (k == "ruleId") return readString(m, "LintDiagnostic.ruleId", d.RuleId);
        if (k == "message") return readString(m, "LintDiagnostic.message", d.Message);
        if (k == "location") return readOptString(m, "LintDiagnostic.location", d.Location);
        if (k == "object") {
            LintDiagnosticObject o;
            TRY_ASSIGN(bool present,
                       eachMember(m, "LintDiagnostic.object", [&](const std::string& ok, const Value& om) -> Status {
                           if (ok == "kind") return readString(om, "LintDiagnosticObject.kind", o.Kind);
                           if (ok == "name") return readOptString(om, "LintDiagnosticObject.name", o.Name);
                           return {};
                       }));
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

// Form encoding of a query component: unreserved characters kept, space as
// "+", everything else percent-encoded in upper case.
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Keys in ascending byte order (the map's order), a key's values in list order.
std::string encodeQuery(const MultiParams& query) {
    std::string out;
    for (const auto& [key, values] : query) {
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += queryEscape(key);
            out += '=';
            out += queryEscape(v);
        }
    }
    return out;
}

MultiParams multi(const SingleParams& params) {
    MultiParams m;
    for (const auto& [k, v] : params) m[k] = {v};
    return m;
}

Result<HttpRequest> startRequest(const Client& c, std::string method, std::string_view suffix,
                                 const MultiParams& query) {
    std::string url = c.BaseURL + c.buildPath("v0", suffix);
    std::string q = encodeQuery(query);
    if (!q.empty()) url += "?" + q;
    // The method is always a valid one here, so only the URL can be at fault.
    auto req = newRequest(std::move(method), std::move(url));
    if (!req) return fail(std::move(req.error()).wrap("building URL: %w"));
    return req;
}

// Content-Type first, then the common headers, then Accept-Language.
void finishHeaders(const Client& c, HttpRequest& req, std::string_view contentType, std::string_view locale) {
    if (!contentType.empty()) req.setHeader("Content-Type", std::string(contentType));
    c.setCommonHeaders(req);
    if (!locale.empty()) req.setHeader("Accept-Language", std::string(locale));
}

// Checked on every attempt; the transport opens the file itself and reopens
// it to replay the body after a redirect.
Result<FileBody> fileBody(const std::string& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fs::osError("open", path, errno).wrap("cannot open file: %w"));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(fs::osError("stat", path, errno).wrap("cannot open file: %w"));
    // A folder opens fine but cannot be read as a body.
    if (S_ISDIR(st.st_mode)) return fail(fs::osError("read", path, EISDIR).wrap("cannot open file: %w"));
    return FileBody{path, static_cast<std::uint64_t>(st.st_size)};
}

// Only 200 is success: the service answers 200 for every operation here, so
// anything else, 201 included, is not the reply the caller can use.
Result<rawResponse> expectOK(Result<rawResponse> r) {
    if (!r) return r;
    if (r->StatusCode != 200) return fail(Error::of<APIError>(parseAPIError(r->StatusCode, r->Body, r->RetryAfter)));
    return r;
}

// POST of the workbook's bytes, streamed from the file.
Result<rawResponse> postFile(Client& c, const std::string& path, std::string_view suffix, const MultiParams& query) {
    const std::string type = detectContentType(path);
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
        TRY_ASSIGN(FileBody body, fileBody(path));
        TRY_ASSIGN(HttpRequest req, startRequest(c, "POST", suffix, query));
        req.body = std::move(body);
        finishHeaders(c, req, type, "");
        return req;
    }));
}

Result<rawResponse> get(Client& c, std::string_view suffix, const MultiParams& query) {
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
        TRY_ASSIGN(HttpRequest req, startRequest(c, "GET", suffix, query));
        finishHeaders(c, req, "", "");
        return req;
    }));
}

// A body prepared once and replayed on every attempt.
Result<rawResponse> postBytes(Client& c, std::string_view suffix, const MultiParams& query, const std::string& body,
                              std::string_view contentType, std::string_view locale) {
    return expectOK(c.doWithRetry([&]() -> Result<HttpRequest> {
        TRY_ASSIGN(HttpRequest req, startRequest(c, "POST", suffix, query));
        req.body = body;
        finishHeaders(c, req, contentType, locale);
        return req;
    }));
}

template <class T>
Result<T> parseReply(Result<T> parsed, const char* phrase) {
    if (!parsed) return fail(std::move(parsed.error()).wrap(phrase));
    return parsed;
}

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

Result<ExecResponse> postExec(Client& c, const std::string& path, const ExecArgs& args, const ExecRequest& req,
                              bool includeFile, MultiParams query) {
    TRY_ASSIGN(auto payload, buildExecMultipartPayload(path, req, includeFile));
    addExecQuery(query, args);
    TRY_ASSIGN(rawResponse resp, postBytes(c, "/xlsx/exec", query, payload.first, payload.second, args.locale));
    return parseReply(parseExecResponse(resp.Body), "parsing exec response: %w");
}

std::string filesSuffix(const std::string& fileID, std::string_view rest) {
    return "/files/" + fileID + std::string(rest);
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
        TRY_ASSIGN(Value m, json::parseGeneric(text));
        if (k == "ok") {
            TRY(readBool(m, "ExecResponse.ok", r.Ok));
        } else if (k == "stdout") {
            TRY(readString(m, "ExecResponse.stdout", r.Stdout));
        } else if (k == "truncated") {
            TRY(readBool(m, "ExecResponse.truncated", r.Truncated));
        } else if (k == "images") {
            TRY(readStringList(m, "ExecResponse.images", r.Images));
        } else if (k == "writes_detected") {
            TRY(readBool(m, "ExecResponse.writes_detected", r.WritesDetected));
        } else if (k == "accesses") {
            std::vector<ExecAccess> list;
            TRY(eachItem(m, "ExecResponse.accesses", [&](const Value& item) -> Status {
                ExecAccess a;
                TRY(eachMember(item, "ExecResponse.accesses", [&](const std::string& ak, const Value& av) -> Status {
                    if (ak == "operation") return readString(av, "ExecAccess.operation", a.Operation);
                    if (ak == "address") return readString(av, "ExecAccess.address", a.Address);
                    return {};
                }));
                list.push_back(std::move(a));
                return {};
            }));
            r.Accesses = std::move(list);
        } else if (k == "file") {
            TRY(readOptString(m, "ExecResponse.file", r.File));
        } else if (k == "revision_id") {
            TRY(readOptString(m, "ExecResponse.revision_id", r.RevisionID));
        } else if (k == "spreadsheet_id") {
            TRY(readString(m, "ExecResponse.spreadsheet_id", r.SpreadsheetID));
        } else if (k == "url") {
            TRY(readString(m, "ExecResponse.url", r.URL));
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
        TRY_ASSIGN(Value m, json::parseGeneric(text));
        if (k == "touched") {
            std::map<std::string, CalcTouchedCell> cells;
            TRY_ASSIGN(bool present,
                       eachMember(m, "CalcResponse.touched", [&](const std::string& addr, const Value& cv) -> Status {
                           TRY_ASSIGN(cells[addr], readTouchedCell(cv));
                           return {};
                       }));
            if (present)
                r.Touched = std::move(cells);
            else
                r.Touched.reset();
        } else if (k == "changed") {
            TRY(readStringList(m, "CalcResponse.changed", r.Changed));
        } else if (k == "errors") {
            std::vector<CellError> list;
            TRY_ASSIGN(bool present, eachItem(m, "CalcResponse.errors", [&](const Value& item) -> Status {
                           TRY_ASSIGN(CellError e, readCellError(item));
                           list.push_back(std::move(e));
                           return {};
                       }));
            if (present)
                r.Errors = std::move(list);
            else
                r.Errors.reset();
        } else if (k == "file") {
            TRY(readOptString(m, "CalcResponse.file", r.File));
        } else if (k == "revision_id") {
            TRY(readOptString(m, "CalcResponse.revision_id", r.RevisionID));
        }
    }
    return r;
}

Result<LintResponse> parseLintResponse(std::string_view body) {
    TRY_ASSIGN(MemberTexts members, json::objectMemberTexts(body));
    LintResponse r;
    for (const auto& [k, text] : members) {
        if (k == "total") {
            TRY(readInt(text, "LintResponse.total", r.Total));
            continue;
        }
        if (k != "diagnostics") continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text));
        std::vector<LintDiagnostic> list;
        TRY_ASSIGN(bool present, eachItem(m, "LintResponse.diagnostics", [&](const Value& item) -> Status {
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

Result<RenderResult> Render(Client& c, const std::string& path, const SingleParams& params) {
    TRY_ASSIGN(rawResponse resp, postFile(c, path, "/xlsx/render", multi(params)));
    return RenderResult{std::move(resp.Body), std::move(resp.ContentType)};
}

Result<LintResponse> Lint(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, postFile(c, path, "/xlsx/lint", params));
    return parseReply(parseLintResponse(resp.Body), "parsing lint response: %w");
}

Result<CalcResponse> Calc(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, postFile(c, path, "/xlsx/calc", params));
    return parseReply(parseCalcResponse(resp.Body), "parsing calc response: %w");
}

Result<ExecResponse> Exec(Client& c, const std::string& path, const ExecArgs& args) {
    return postExec(c, path, args, execRequest(args, args.filename), true, {});
}

Result<ExecResponse> ExecCreate(Client& c, const std::string& path, const ExecArgs& args) {
    std::string filename = args.filename.empty() ? fs::baseName(path) : args.filename;
    return postExec(c, path, args, execRequest(args, std::move(filename)), false, {{"create", {"true"}}});
}

Result<RenderResult> FilesRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                 const SingleParams& params) {
    // The revision first: a caller's parameter of the same name replaces it.
    MultiParams q{{"revision", {revisionID}}};
    for (const auto& [k, v] : params) q[k] = {v};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, "/xlsx/render"), q));
    return RenderResult{std::move(resp.Body), std::move(resp.ContentType)};
}

Result<LintResponse> FilesLint(Client& c, const std::string& fileID, const std::string& revisionID,
                               const MultiParams& params) {
    MultiParams q = params;
    q["revision"] = {revisionID};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, "/xlsx/lint"), q));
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
    TRY_ASSIGN(std::string body, json::jsonCompactString(execRequest(args, args.filename).toJSON()),
               "marshaling exec body: %w");
    MultiParams q{{"revision", {revisionID}}, {"cache", {"true"}}};
    addExecQuery(q, args);
    TRY_ASSIGN(rawResponse resp,
               postBytes(c, filesSuffix(fileID, "/xlsx/exec"), q, body, "application/json", args.locale));
    return parseReply(parseExecResponse(resp.Body), "parsing exec response: %w");
}

Result<std::string> DownloadFileContent(Client& c, const std::string& fileID, const std::string& revisionID) {
    MultiParams q;
    if (!revisionID.empty()) q["revision"] = {revisionID};
    TRY_ASSIGN(rawResponse resp, get(c, filesSuffix(fileID, "/content"), q));
    return std::move(resp.Body);
}

}  // namespace tolvo::client
