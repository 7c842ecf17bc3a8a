// Content sniffing: the media type of bytes by their leading signature, by
// the rules of the WHATWG MIME Sniffing standard as HTTP clients apply them
// to a resource of unknown type.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::sniff {

// Examines at most the first 512 bytes. Always returns a type:
// "text/plain; charset=utf-8" for bytes with no binary control characters,
// "application/octet-stream" for other unrecognised bytes. HTML and XML get
// "; charset=utf-8" as well.
std::string contentType(std::string_view data);

}  // namespace tolvo::sniff
