#include "client/sheets.h"
#include "config/build.h"

namespace tolvo::client {

namespace {

constexpr std::string_view kShortPrefix = "gs://";

// Built on each call from the build-configured documents host, so the test and the rewrite always
// search for the same text.
std::string marker() { return std::string(build::kGoogleDocsHost) + "/spreadsheets/d/"; }

}  // namespace

bool IsGoogleSheetsURL(std::string_view ref) {
    return ref.starts_with(kShortPrefix) || ref.find(marker()) != std::string_view::npos;
}

std::string NormalizeGoogleSheetsURL(std::string_view ref) {
    // Returned unchanged, so nothing after the prefix is ever cut.
    if (ref.starts_with(kShortPrefix)) return std::string(ref);
    const std::string m = marker();
    auto at = ref.find(m);
    if (at == std::string_view::npos) return std::string(ref);
    std::string_view rest = ref.substr(at + m.size());
    // "?usp=x/y" must not keep its query: whichever of the three comes first ends the id.
    return std::string(kShortPrefix) + std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string ExtractSpreadsheetID(std::string_view ref) {
    std::string n = NormalizeGoogleSheetsURL(ref);
    // A web address has the prefix after normalising; any other text comes back as it was.
    if (n.starts_with(kShortPrefix)) return n.substr(kShortPrefix.size());
    return n;
}

std::string sheetsCallbackURL() {
    return std::string(build::kWebAppURL) + "/integrations/google-sheets/cli-callback";
}

}  // namespace tolvo::client
