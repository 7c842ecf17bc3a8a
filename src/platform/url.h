// URLs, read by curl's URL API: the program's one URL reader. libcurl is
// opened on first use (curl_lazy.cpp), so call these only on paths that are
// about to send a request anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::url {

// A URL curl refuses; the text is curl's reason ("Bad scheme", ...).
class InvalidURL final : public Cause {
public:
    explicit InvalidURL(std::string why) : reason(std::move(why)) {}
    std::string text() const override { return reason; }
    std::string reason;
};

struct ParseOptions {
    // Schemes curl has no handler for parse too (as "foo://h/x").
    bool anyScheme = true;
    // The host must follow "scheme://" as written: curl otherwise reads
    // "https:/h" and "https:///h" as host h.
    bool exactSlashes = false;
};

// The parts of an absolute URL. Text is as written (percent-encoding kept),
// except that the scheme is lower case.
struct ParsedURL {
    std::string scheme;
    std::optional<std::string> user;      // present even when empty ("https://:pw@h")
    std::optional<std::string> password;  // likewise ("https://user:@h")
    std::string host;                     // an IPv6 address without its brackets; may be empty for odd schemes
    std::string zoneID;                   // of an IPv6 address, decoded; empty when none
    std::string port;                     // as curl normalises it; empty when none was written
    std::string portOrDefault;            // port, else the scheme's default; empty when curl knows none
    std::string path;                     // dot segments kept; "/" when none was written
    std::string query;                    // without '?'; empty when none
};

// The URL's parts; an InvalidURL error when curl refuses it (or the slashes
// are not exact when asked), "out of memory" when no URL handle can be made
// (also the case when libcurl cannot be loaded).
Result<ParsedURL> parse(std::string_view text, ParseOptions options = {});

// The host as a URL writes it: an IPv6 address in brackets, with its zone
// ("%25" and the id) when withZone.
std::string hostInURL(const ParsedURL& u, bool withZone = true);

// scheme://[user[:password]@]host[:port]path[?query]; no fragment.
std::string format(const ParsedURL& u);

// An http or https address with a host: the only kind handed to the desktop
// opener. Addresses come from the network, and an opener passes other
// schemes (file:, custom handlers) to whatever program claims them.
bool isWebAddress(const std::string& address);

}  // namespace tolvo::url
