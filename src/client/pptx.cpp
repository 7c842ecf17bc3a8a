/*
 * Decodes and re-encodes the lint record of the presentation endpoints, maps the service's error
 * replies into presentation wording, and fetches the script sandbox's declarations. Decoding runs
 * one tolerant member reader over two rule tables: the response table reads the diagnostics list
 * through the diagnostic table, where the slide number alone has a hand-written reader. toJSON
 * writes the record back with every optional member present as null when unset, so consumers
 * always see the same keys.
 */
#include "client/pptx.h"

#include <array>
#include <cmath>

#include "client/api_error.h"
#include "platform/json/record.h"

namespace tolvo::client {

namespace {

using json::Value;

// Shared by both rule tables; its message form decides the text of a failure for a member of the
// wrong type.
constexpr json::MemberReader reader(json::kUnmarshalMessage);

// An unset text becomes JSON null, so toJSON keeps the key instead of dropping it.
Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

namespace rule = json::rule;

// The generic reader holds every number as a double: a slide number is a
// whole one within the range a double counts exactly.
Status readSlideNumber(const json::MemberReader& r, std::string_view text, json::Field field,
                       PptxLintDiagnostic& d) {
    // The member's raw text is parsed on its own first, so null and plain numbers are settled
    // before the integer rule runs.
    TRY_ASSIGN(Value m, json::memberValue(text));
    // Null leaves the slide number unset, which toJSON writes back as null.
    if (m.isNull()) {
        d.slideNumber.reset();
        return {};
    }
    // A whole double below 9.0e15 (under 2^53, where every whole double is exact) casts without
    // losing digits: 3 and 3.0 pass here, while 3.5 fails the trunc test and falls through.
    if (m.kind() == Value::Kind::Number && std::trunc(m.asNumber()) == m.asNumber() &&
        std::fabs(m.asNumber()) < 9.0e15) {
        d.slideNumber = static_cast<std::int64_t>(m.asNumber());
        return {};
    }
    // Everything else (a fraction, a string, a number past 9.0e15) goes to the reader's integer
    // rule, whose result or failure message stands.
    std::int64_t n = 0;
    TRY(r.integer(m, field, n));
    d.slideNumber = n;
    return {};
}

constexpr std::array kDiagnosticRules = {
    rule::string<&PptxLintDiagnostic::severity>("severity", "PptxLintDiagnostic.severity"),
    rule::string<&PptxLintDiagnostic::ruleId>("ruleId", "PptxLintDiagnostic.ruleId"),
    rule::string<&PptxLintDiagnostic::message>("message", "PptxLintDiagnostic.message"),
    rule::optString<&PptxLintDiagnostic::location>("location", "PptxLintDiagnostic.location"),
    json::MemberRule<PptxLintDiagnostic>{"slideNumber", "PptxLintDiagnostic.slideNumber", {}, readSlideNumber},
    rule::optString<&PptxLintDiagnostic::slideId>("slideId", "PptxLintDiagnostic.slideId"),
    rule::optString<&PptxLintDiagnostic::shapeId>("shapeId", "PptxLintDiagnostic.shapeId"),
    rule::optString<&PptxLintDiagnostic::shapeName>("shapeName", "PptxLintDiagnostic.shapeName"),
};

constexpr std::array kLintResponseRules = {
    rule::optList<&PptxLintResponse::diagnostics, kDiagnosticRules>("diagnostics", "PptxLintResponse.diagnostics"),
    rule::integerLiteral<&PptxLintResponse::total>("total", "PptxLintResponse.total"),
};

}  // namespace

json::Value PptxLintResponse::toJSON() const {
    // Without a list, the output still has both keys, with diagnostics as null.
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
    return json::decodeRecord(reader, body, kLintResponseRules);
}

// Only the "invalid_mime_type" message is replaced; the status, the other codes and the
// retry-after value pass through as parseAPIError gave them.
Error parsePPTXAPIError(int status, std::string_view body, std::string_view retryAfter) {
    APIError e = parseAPIError(status, body, retryAfter);
    if (e.code == "invalid_mime_type")
        e.message = "unsupported file type - expected .pptx";
    return Error::of<APIError>(std::move(e));
}

Result<std::string> PPTXExecTypes(Client& c) {
    // A status other than 200 fails through parsePPTXAPIError; the body is returned as it is,
    // never parsed.
    TRY_ASSIGN(RawResponse resp, get(c, "/pptx/exec/types", {}, parsePPTXAPIError));
    return std::move(resp.body);
}

}  // namespace tolvo::client
