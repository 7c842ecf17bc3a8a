#include "cmd/gsheets/args.h"
#include "config/build.h"

#include <string_view>

namespace tolvo::cmd {

namespace {

constexpr std::string_view kShortPrefix = "gs://";

std::string spreadsheetID(std::string_view ref) {
    if (ref.starts_with(kShortPrefix)) return std::string(ref.substr(kShortPrefix.size()));
    const std::string marker = std::string(build::kGoogleDocsHost) + "/spreadsheets/d/";
    auto at = ref.find(marker);
    if (at == std::string_view::npos) return std::string(ref);
    std::string_view rest = ref.substr(at + marker.size());
    if (auto slash = rest.find('/'); slash != std::string_view::npos) return std::string(rest.substr(0, slash));
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    return std::string(rest);
}

}  // namespace

bool isNewSpreadsheetRef(const std::string& ref) { return spreadsheetID(ref) == "new"; }

bool resolveSheetsCreate(bool create, const cli::Args& args) {
    return create || (args.size() == 1 && isNewSpreadsheetRef(args[0]));
}

Status validateSheetsOpenOrCreateArgs(const cli::Args& args, bool create) {
    if (resolveSheetsCreate(create, args)) {
        if (create && args.size() == 1 && !isNewSpreadsheetRef(args[0]))
            return fail("--create requires spreadsheet reference 'new' or gs://new, or omit the argument");
        if (args.size() >= 2) return fail("accepts at most 1 spreadsheet reference when using --create");
        return {};
    }
    // The reference itself (gs://ID or a web address) is checked by the
    // shared reference check once it exists; here only the count matters.
    if (args.size() == 1) return {};
    return fail("requires exactly 1 spreadsheet reference, or use --create to make a new sheet");
}

}  // namespace tolvo::cmd
