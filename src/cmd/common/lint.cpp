/*
 * Shared plumbing for the lint commands: help text that lists the rules, rule filter flags that
 * offer those rules as values, and printing of a lint response either as JSON or as a grouped
 * human report. outputLintResult ties these together: it picks the mode, prints, and then turns
 * any Error or Warning finding into exit status 2.
 */
#include "cmd/common/lint.h"

#include <algorithm>

#include "cmd/common/output.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

std::string availableRules(std::span<const LintRule> rules) {
    std::string out = "Available rules:\n";
    for (const LintRule& r : rules)
        out += std::string("  ") + r.id + " (" + r.severity + "): " + r.description + "\n";
    // The extra newline leaves an empty line after the block.
    return out + "\n";
}

void addRuleFilterFlags(cli::FlagSet& fs, RuleFilterFlags& f, std::span<const LintRule> rules) {
    std::vector<cli::FlagValue> values;
    // The same list is given to both flags, so each of them offers every rule.
    for (const LintRule& r : rules) values.push_back({r.id, r.description});
    fs.stringArrayVar(&f.skipRules, "skip-rule", "s", "Rule ID to skip (repeatable)").values = values;
    fs.stringArrayVar(&f.onlyRules, "only-rule", "", "Run only these rule IDs (repeatable)").values = values;
}

void printDiagnosticGroup(std::string_view label, const std::vector<client::LintDiagnostic>& list,
                          std::ostream& out) {
    if (list.empty()) return;
    out << label << " (" << list.size() << "):\n";
    for (const auto& d : list)
        out << "  " << text::padRight(text::visible(d.ruleId), 6) << " "
            << text::padRight(text::visible(d.location.value_or("")), 20) << " " << text::visible(d.message) << "\n";
    out << "\n";
}

void printLintReport(const std::vector<client::LintDiagnostic>& diagnostics, std::int64_t total,
                     bool sortByLocation, std::ostream& out) {
    std::vector<client::LintDiagnostic> errors, warnings, infos;
    // Any severity other than exactly "Error" or "Warning" (lower-case "error", or an empty one)
    // lands in Info.
    for (const auto& d : diagnostics) {
        if (d.severity == "Error") errors.push_back(d);
        else if (d.severity == "Warning") warnings.push_back(d);
        else infos.push_back(d);
    }
    if (sortByLocation) {
        auto byLocation = [](const client::LintDiagnostic& a, const client::LintDiagnostic& b) {
            return a.location.value_or("") < b.location.value_or("");
        };
        // The sort is stable, so diagnostics with equal locations keep the service's order; a
        // missing location compares as empty and sorts first.
        for (auto* group : {&errors, &warnings, &infos}) std::stable_sort(group->begin(), group->end(), byLocation);
    }
    printDiagnosticGroup("Error", errors, out);
    printDiagnosticGroup("Warning", warnings, out);
    printDiagnosticGroup("Info", infos, out);
    // "info" is a mass noun: never "infos".
    out << countOf(total, "issue") << " (" << countOf(static_cast<std::int64_t>(errors.size()), "error") << ", "
        << countOf(static_cast<std::int64_t>(warnings.size()), "warning") << ", " << infos.size() << " info)\n";
}

bool hasLintFindings(const std::vector<client::LintDiagnostic>& diagnostics) {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const client::LintDiagnostic& d) { return d.severity == "Error" || d.severity == "Warning"; });
}

Status outputLintResult(const client::LintResponse& resp, bool jsonMode, std::ostream& out) {
    // The empty vector is static, so the reference stays valid when the response has no
    // diagnostics.
    static const std::vector<client::LintDiagnostic> none;
    const auto& diagnostics = resp.diagnostics ? *resp.diagnostics : none;
    if (jsonMode) {
        TRY(json::jsonPrintTo(out, resp.toJSON()));
    } else {
        printLintReport(diagnostics, resp.total, true, out);
    }
    // Status 2 comes after printing, in both modes; a failed JSON print has already returned
    // through TRY.
    if (hasLintFindings(diagnostics)) return exitWith(2);
    return {};
}

}  // namespace tolvo::cmd
