#include "cmd/common/lint.h"

#include <algorithm>

#include "cmd/common/output.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

void printDiagnosticGroup(std::string_view label, const std::vector<client::LintDiagnostic>& list,
                          std::ostream& out) {
    if (list.empty()) return;
    out << label << " (" << list.size() << "):\n";
    for (const auto& d : list)
        out << "  " << text::padRight(text::visible(d.RuleId), 6) << " "
            << text::padRight(text::visible(d.Location.value_or("")), 20) << " " << text::visible(d.Message) << "\n";
    out << "\n";
}

Status outputLintResult(const client::LintResponse& resp, bool jsonMode, std::ostream& out) {
    std::vector<client::LintDiagnostic> errors, warnings, infos;
    if (resp.Diagnostics) {
        for (const auto& d : *resp.Diagnostics) {
            if (d.Severity == "Error") errors.push_back(d);
            else if (d.Severity == "Warning") warnings.push_back(d);
            else infos.push_back(d);
        }
    }
    bool findings = !errors.empty() || !warnings.empty();

    if (jsonMode) {
        TRY(json::jsonPrintTo(out, resp.toJSON()));
    } else {
        auto byLocation = [](const client::LintDiagnostic& a, const client::LintDiagnostic& b) {
            return a.Location.value_or("") < b.Location.value_or("");
        };
        for (auto* group : {&errors, &warnings, &infos}) std::stable_sort(group->begin(), group->end(), byLocation);
        printDiagnosticGroup("Error", errors, out);
        printDiagnosticGroup("Warning", warnings, out);
        printDiagnosticGroup("Info", infos, out);
        // "info" is a mass noun: never "infos".
        out << countOf(resp.Total, "issue") << " (" << countOf(static_cast<std::int64_t>(errors.size()), "error")
            << ", " << countOf(static_cast<std::int64_t>(warnings.size()), "warning") << ", " << infos.size()
            << " info)\n";
    }
    if (findings) return exitWith(2);
    return {};
}

}  // namespace tolvo::cmd
