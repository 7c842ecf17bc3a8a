// What the lint commands share: the flag block and the report printer.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/workbook.h"
#include "platform/cli/cli.h"
#include "platform/error.h"

namespace tolvo::cmd {

struct RuleFilterFlags {
    std::vector<std::string> skipRules;
    std::vector<std::string> onlyRules;
};

// A rule a lint command's help lists. The service defines and runs the
// rules; the list is what the help promises, and what completion offers.
struct LintRule {
    const char* id;
    const char* severity;
    const char* description;
};

// The help's "Available rules:" block: the heading, one line per rule
// ("  D001 (Warning): Double counting: ..."), and an empty line.
std::string availableRules(std::span<const LintRule> rules);

// --skip-rule/-s and --only-rule, offering the rules listed; every value is
// passed on whole, unchecked, since the service may know more.
void addRuleFilterFlags(cli::FlagSet& fs, RuleFilterFlags& f, std::span<const LintRule> rules);

// The rule filters as the lint endpoints take them: skipRule and onlyRule,
// each only when given.
inline void addRuleQuery(client::MultiParams& query, const RuleFilterFlags& f) {
    if (!f.skipRules.empty()) query["skipRule"] = f.skipRules;
    if (!f.onlyRules.empty()) query["onlyRule"] = f.onlyRules;
}

// Workbook and spreadsheet lint: ranges plus the rule filters.
struct LintFlags {
    std::vector<std::string> ranges;
    RuleFilterFlags rules;
};

inline void addLintFlags(cli::FlagSet& fs, LintFlags& f, std::span<const LintRule> rules) {
    fs.stringArrayVar(&f.ranges, "range", "r", "Sheet-qualified range to lint (repeatable)");
    addRuleFilterFlags(fs, f.rules, rules);
}

// One severity group: "Label (N):", one line per diagnostic (rule id padded
// to 6, location to 20 code points, then the message), and an empty line.
// An empty list prints nothing.
void printDiagnosticGroup(std::string_view label, const std::vector<client::LintDiagnostic>& list,
                          std::ostream& out);

// The human report: the Error, Warning and Info groups (severity compared
// exactly; each sorted by location when sortByLocation, else in the order
// given) and the summary line with the service's total.
void printLintReport(const std::vector<client::LintDiagnostic>& diagnostics, std::int64_t total,
                     bool sortByLocation, std::ostream& out);

// Any diagnostic of severity exactly "Error" or "Warning".
bool hasLintFindings(const std::vector<client::LintDiagnostic>& diagnostics);

// Prints a lint response: the record as JSON, or the Error, Warning and Info
// groups sorted by location and the summary line. Any Error or Warning
// (severity compared exactly) ends in ExitError 2, in both modes; Info and
// the reported total never change the status.
Status outputLintResult(const client::LintResponse& resp, bool jsonMode, std::ostream& out);

}  // namespace tolvo::cmd
