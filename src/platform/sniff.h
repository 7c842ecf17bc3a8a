// Content sniffing: the media type of bytes by their leading signature, by
// the rules of the WHATWG MIME Sniffing standard as HTTP clients apply them
// to a resource of unknown type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::sniff {

// Examines at most the first 512 bytes. Always returns a type:
// "text/plain; charset=utf-8" for bytes with no binary control characters,
// "application/octet-stream" for other unrecognised bytes. HTML and XML get
// "; charset=utf-8" as well.
std::string contentType(std::string_view data);

// Why bytes are not one whole zip archive, or nothing when they are: the end
// of central directory record (and the zip64 one it may point to) must close
// the bytes, and the central directory it names must lie just before it,
// holding as many entries as it says. Bytes that only start like an archive
// (a cut download, a reply that is something else) fail here. Single-part
// archives only.
std::optional<std::string> zipArchiveProblem(std::string_view bytes);

}  // namespace tolvo::sniff
