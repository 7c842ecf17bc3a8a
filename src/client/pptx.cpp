#include "client/pptx.h"

#include <cmath>

#include "client/api_error.h"
#include "platform/json/reader.h"

namespace tolvo::client {

namespace {

using json::Value;

constexpr json::MemberReader reader(json::kUnmarshalMessage);

Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Result<PptxLintDiagnostic> readDiagnostic(const Value& v) {
    PptxLintDiagnostic d;
    TRY(reader.eachMember(v, "PptxLintResponse.diagnostics", [&](const std::string& k, const Value& m) -> Status {
        if (k == "severity") return reader.string(m, "PptxLintDiagnostic.severity", d.severity);
        if (k == "ruleId") return reader.string(m, "PptxLintDiagnostic.ruleId", d.ruleId);
        if (k == "message") return reader.string(m, "PptxLintDiagnostic.message", d.message);
        if (k == "location") return reader.optString(m, "PptxLintDiagnostic.location", d.location);
        if (k == "slideNumber") {
            if (m.isNull()) {
                d.slideNumber.reset();
                return {};
            }
            std::int64_t n = 0;
            // The generic reader holds every number as a double.
            if (m.kind() == Value::Kind::Number && std::trunc(m.asNumber()) == m.asNumber() &&
                std::fabs(m.asNumber()) < 9.0e15) {
                d.slideNumber = static_cast<std::int64_t>(m.asNumber());
                return {};
            }
            TRY(reader.integer(m, "PptxLintDiagnostic.slideNumber", n));
            d.slideNumber = n;
            return {};
        }
        if (k == "slideId") return reader.optString(m, "PptxLintDiagnostic.slideId", d.slideId);
        if (k == "shapeId") return reader.optString(m, "PptxLintDiagnostic.shapeId", d.shapeId);
        if (k == "shapeName") return reader.optString(m, "PptxLintDiagnostic.shapeName", d.shapeName);
        return {};
    }));
    return d;
}

}  // namespace

json::Value PptxLintResponse::toJSON() const {
    if (!diagnostics) return Value::record().set("diagnostics", Value()).set("total", static_cast<long long>(total));
    Value list = Value::array();
    for (const auto& d : *diagnostics) {
        list.push(Value::record()
                      .set("severity", d.severity)
                      .set("ruleId", d.ruleId)
                      .set("message", d.message)
                      .set("location", optText(d.location))
                      .set("slideNumber", d.slideNumber ? Value(static_cast<long long>(*d.slideNumber)) : Value())
                      .set("slideId", optText(d.slideId))
                      .set("shapeId", optText(d.shapeId))
                      .set("shapeName", optText(d.shapeName)));
    }
    return Value::record().set("diagnostics", std::move(list)).set("total", static_cast<long long>(total));
}

Result<PptxLintResponse> parsePPTXLintResponse(std::string_view body) {
    TRY_ASSIGN(auto members, json::objectMemberTexts(body));
    PptxLintResponse r;
    for (const auto& [k, text] : members) {
        if (k == "total") {
            TRY(reader.integerLiteral(text, "PptxLintResponse.total", r.total));
            continue;
        }
        if (k != "diagnostics") continue;
        TRY_ASSIGN(Value m, json::parseGeneric(text, json::OutOfRange::Keep));
        std::vector<PptxLintDiagnostic> list;
        TRY_ASSIGN(bool present, reader.eachItem(m, "PptxLintResponse.diagnostics", [&](const Value& item) -> Status {
                       TRY_ASSIGN(PptxLintDiagnostic d, readDiagnostic(item));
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

Error parsePPTXAPIError(int status, std::string_view body, std::string_view retryAfter) {
    APIError e = parseAPIError(status, body, retryAfter);
    if (e.code == "invalid_mime_type")
        e.message = "unsupported file type - expected .pptx";
    return Error::of<APIError>(std::move(e));
}

Result<RenderResult> PPTXRender(Client& c, const std::string& path, const SingleParams& params) {
    return familyRender(c, kPresentationFamily, path, params);
}

Result<PptxLintResponse> PPTXLint(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(RawResponse resp, familyLint(c, kPresentationFamily, path, params));
    return parseReply(parsePPTXLintResponse(resp.body), "parsing lint response: %w");
}

Result<ExecResponse> PPTXExec(Client& c, const std::string& path, const ExecArgs& args) {
    return familyExec(c, kPresentationFamily, path, args);
}

Result<ExecResponse> PPTXExecCreate(Client& c, const std::string& path, const ExecArgs& args) {
    return familyExecCreate(c, kPresentationFamily, path, args);
}

Result<RenderResult> FilesPPTXRender(Client& c, const std::string& fileID, const std::string& revisionID,
                                     const SingleParams& params) {
    return familyFilesRender(c, kPresentationFamily, fileID, revisionID, params);
}

Result<PptxLintResponse> FilesPPTXLint(Client& c, const std::string& fileID, const std::string& revisionID,
                                       const MultiParams& params) {
    TRY_ASSIGN(RawResponse resp, familyFilesLint(c, kPresentationFamily, fileID, revisionID, params));
    return parseReply(parsePPTXLintResponse(resp.body), "parsing lint response: %w");
}

Result<ExecResponse> FilesPPTXExec(Client& c, const std::string& fileID, const std::string& revisionID,
                                   const ExecArgs& args) {
    return familyFilesExec(c, kPresentationFamily, fileID, revisionID, args);
}

Result<std::string> PPTXExecTypes(Client& c) {
    TRY_ASSIGN(RawResponse resp, get(c, "/pptx/exec/types", {}, parsePPTXAPIError));
    return std::move(resp.body);
}

}  // namespace tolvo::client
