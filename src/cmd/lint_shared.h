// The lint flag block shared by the lint commands.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

struct RuleFilterFlags {
    std::vector<std::string> skipRules;
    std::vector<std::string> onlyRules;
};

// --skip-rule/-s and --only-rule; every value is passed on whole, unchecked.
inline void addRuleFilterFlags(cli::FlagSet& fs, RuleFilterFlags& f) {
    fs.stringArrayVar(&f.skipRules, "skip-rule", "s", "Rule ID to skip (repeatable)");
    fs.stringArrayVar(&f.onlyRules, "only-rule", "", "Run only these rule IDs (repeatable)");
}

// Workbook and spreadsheet lint: ranges plus the rule filters.
struct LintFlags {
    std::vector<std::string> ranges;
    RuleFilterFlags rules;
};

inline void addLintFlags(cli::FlagSet& fs, LintFlags& f) {
    fs.stringArrayVar(&f.ranges, "range", "r", "Sheet-qualified range to lint (repeatable)");
    addRuleFilterFlags(fs, f.rules);
}

}  // namespace tolvo::cmd
