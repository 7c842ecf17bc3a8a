// Media types by file name and by Content-Type: one table for every file
// the program sends or names. Each lookup answers from the rows meant for
// it: the document service takes a fixed set of upload types, its read
// endpoint a wider one, and a download is named only for what read takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::media_type {

// The Content-Type an upload declares for a local file, by its extension
// (the text from the last dot, when no "/" or "\" follows it; letter case
// ignored); "application/octet-stream" when unknown.
std::string detectContentType(std::string_view path);

// The Content-Type of a stateless read, by the extension as above; wider
// than detectContentType (Markdown, YAML, NDJSON, ...), "text/plain" for
// anything it does not know.
std::string detectReadContentType(std::string_view path);

// The extension a downloaded file is given for its Content-Type (parameters,
// surrounding white space and letter case ignored): ".pdf", ".docx", ".txt"
// for any other text/ type, ...; nothing for other types or none.
std::optional<std::string> extFromContentType(std::string_view contentType);

// The extensions a read names a type for, each once, in the table's order,
// and ".txt": what completion offers for read (any other file is read as
// text too).
std::vector<std::string> readExtensions();

// The type of the first row for the extension, whichever lookup the row
// serves (images included: .png, .jpg, .jpeg, ...); empty when unknown.
std::string typeByExtension(std::string_view path);

}  // namespace tolvo::media_type
