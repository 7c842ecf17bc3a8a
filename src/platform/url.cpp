/*
 * Wraps curl's URL handle API. parse hands the text to a handle owned by a unique_ptr, reads each
 * part back and strips IPv6 brackets. hostInURL and format rebuild text from those parts, and
 * isWebAddress pairs a scheme test with a strict parse.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/curl_lazy.h"
#include "platform/text.h"

namespace tolvo::url {

namespace {

struct HandleDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// One part, or nothing when the URL lacks it.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
    char* p = nullptr;
    // curl allocates the returned string, so it is copied and then released with curl_free.
    if (curl_url_get(u, which, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
}

// Whether "scheme:" is followed by exactly two slashes and then no third.
bool exactSlashes(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view rest = text.substr(colon + 1);
    return rest.starts_with("//") && !rest.substr(2).starts_with("/");
}

}  // namespace

Result<ParsedURL> parse(std::string_view text, ParseOptions options) {
    Handle h(curl_url());
    // A null handle may mean libcurl never loaded; curlLoaded reports that error first, and only
    // otherwise is the failure put down to memory.
    if (!h) {
        TRY(curlLoaded());
        return fail("out of memory");
    }
    // CURLU_PATH_AS_IS keeps dot segments in the path instead of letting curl resolve them.
    unsigned int flags = CURLU_PATH_AS_IS | (options.anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0);
    std::string input(text);
    if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, input.c_str(), flags); rc != CURLUE_OK)
        return failWith<InvalidURL>(curl_url_strerror(rc));
    // Checked on the original text, since the parsed parts no longer show how many slashes were
    // written.
    if (options.exactSlashes && !exactSlashes(text))
        return failWith<InvalidURL>("no host right after \"scheme://\"");
    ParsedURL u;
    u.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
    u.user = part(h.get(), CURLUPART_USER);
    u.password = part(h.get(), CURLUPART_PASSWORD);
    u.host = part(h.get(), CURLUPART_HOST).value_or("");
    if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']')
        u.host = u.host.substr(1, u.host.size() - 2);
    u.zoneID = part(h.get(), CURLUPART_ZONEID).value_or("");
    u.port = part(h.get(), CURLUPART_PORT).value_or("");
    u.portOrDefault = part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    u.path = part(h.get(), CURLUPART_PATH).value_or("/");
    u.query = part(h.get(), CURLUPART_QUERY).value_or("");
    return u;
}

std::string hostInURL(const ParsedURL& u, bool withZone) {
    // A host without a colon is returned bare. One with a colon is treated as IPv6 and bracketed,
    // and its zone follows an encoded percent sign: fe80::1 with zone eth0 gives [fe80::1%25eth0].
    if (u.host.find(':') == std::string::npos) return u.host;
    std::string zone = withZone && !u.zoneID.empty() ? "%25" + u.zoneID : "";
    return "[" + u.host + zone + "]";
}

std::string format(const ParsedURL& u) {
    std::string out = u.scheme + "://";
    if (u.user || u.password) {
        out += u.user.value_or("");
        if (u.password) out += ":" + *u.password;
        out += "@";
    }
    out += hostInURL(u);
    if (!u.port.empty()) out += ":" + u.port;
    out += u.path;
    if (!u.query.empty()) out += "?" + u.query;
    return out;
}

bool isWebAddress(const std::string& address) {
    std::string head = text::toLower(std::string_view(address).substr(0, 8));
    if (!text::startsWith(head, "http://") && !text::startsWith(head, "https://")) return false;
    auto u = url::parse(address, {.anyScheme = false, .exactSlashes = true});
    return u && !u->host.empty();
}

}  // namespace tolvo::url
