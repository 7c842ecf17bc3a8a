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
        if (k == "severity") return reader.string(m, "PptxLintDiagnostic.severity", d.Severity);
        if (k == "ruleId") return reader.string(m, "PptxLintDiagnostic.ruleId", d.RuleId);
        if (k == "message") return reader.string(m, "PptxLintDiagnostic.message", d.Message);
        if (k == "location") return reader.optString(m, "PptxLintDiagnostic.location", d.Location);
        if (k == "slideNumber") {
            if (m.isNull()) {
                d.SlideNumber.reset();
                return {};
            }
            std::int64_t n = 0;
            // The generic reader holds every number as a double.
            if (m.kind() == Value::Kind::Number && std::trunc(m.asNumber()) == m.asNumber() &&
                std::fabs(m.asNumber()) < 9.0e15) {
                d.SlideNumber = static_cast<std::int64_t>(m.asNumber());
                return {};
            }
            TRY(reader.integer(m, "PptxLintDiagnostic.slideNumber", n));
            d.SlideNumber = n;
            return {};
        }
        if (k == "slideId") return reader.optString(m, "PptxLintDiagnostic.slideId", d.SlideId);
        if (k == "shapeId") return reader.optString(m, "PptxLintDiagnostic.shapeId", d.ShapeId);
        if (k == "shapeName") return reader.optString(m, "PptxLintDiagnostic.shapeName", d.ShapeName);
        return {};
    }));
    return d;
}

}  // namespace

json::Value PptxLintResponse::toJSON() const {
    if (!Diagnostics) return Value::record().set("diagnostics", Value()).set("total", static_cast<long long>(Total));
    Value list = Value::array();
    for (const auto& d : *Diagnostics) {
        list.push(Value::record()
                      .set("severity", d.Severity)
                      .set("ruleId", d.RuleId)
                      .set("message", d.Message)
                      .set("location", optText(d.Location))
                      .set("slideNumber", d.SlideNumber ? Value(static_cast<long long>(*d.SlideNumber)) : Value())
                      .set("slideId", optText(d.SlideId))
                      .set("shapeId", optText(d.ShapeId))
                      .set("shapeName", optText(d.ShapeName)));
    }
    return Value::record().set("diagnostics", std::move(list)).set("total", static_cast<long long>(Total));
}

Result<PptxLintResponse> parsePPTXLintResponse(std::string_view body) {
    TRY_ASSIGN(auto members, json::objectMemberTexts(body));
    PptxLintResponse r;
    for (const auto& [k, text] : members) {
        if (k == "total") {
            TRY(reader.integerLiteral(text, "PptxLintResponse.total", r.Total));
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
            r.Diagnostics = std::move(list);
        else
            r.Diagnostics.reset();
    }
    return r;
}

Error parsePPTXAPIError(int status, std::string_view body, std::string_view retryAfter) {
    APIError e = parseAPIError(status, body, retryAfter);
    if (e.Code == "invalid_mime_type")
        e.Message = "unsupported file type - expected .pptx";
    return Error::of<APIError>(std::move(e));
}

Result<RenderResult> PPTXRender(Client& c, const std::string& path, const SingleParams& params) {
    return familyRender(c, kPresentationFamily, path, params);
}

Result<PptxLintResponse> PPTXLint(Client& c, const std::string& path, const MultiParams& params) {
    TRY_ASSIGN(rawResponse resp, familyLint(c, kPresentationFamily, path, params));
    return parseReply(parsePPTXLintResponse(resp.Body), "parsing lint response: %w");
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
    TRY_ASSIGN(rawResponse resp, familyFilesLint(c, kPresentationFamily, fileID, revisionID, params));
    return parseReply(parsePPTXLintResponse(resp.Body), "parsing lint response: %w");
}

Result<ExecResponse> FilesPPTXExec(Client& c, const std::string& fileID, const std::string& revisionID,
                                   const ExecArgs& args) {
    return familyFilesExec(c, kPresentationFamily, fileID, revisionID, args);
}

Result<std::string> PPTXExecTypes(Client& c) {
    TRY_ASSIGN(rawResponse resp, get(c, "/pptx/exec/types", {}, parsePPTXAPIError));
    return std::move(resp.Body);
}

}  // namespace tolvo::client
