// Spreadsheet references as users type them: gs://ID or a Google spreadsheet
// web address. Plain text rules, no URL parsing: the host-and-path marker
// counts wherever it appears, and nothing after "gs://" is ever cut.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::client {

// gs:// (case matters; gs:// alone counts) or a text holding Google's
// documents host followed by "/spreadsheets/d/".
bool IsGoogleSheetsURL(std::string_view ref);

// A web address as gs://<id>, the id cut at the first "/", "?" or "#" after
// the marker (possibly empty); any other text unchanged.
std::string NormalizeGoogleSheetsURL(std::string_view ref);

// The spreadsheet id of a reference; a text of neither form unchanged.
std::string ExtractSpreadsheetID(std::string_view ref);

// Where Google returns after consent or the file picker: the web app's
// callback page.
std::string sheetsCallbackURL();

}  // namespace tolvo::client
