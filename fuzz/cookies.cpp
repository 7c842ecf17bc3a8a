// The persistent cookie jar: cookies.json as found on disk (cookies_json),
// and the cookies a reply sets as curl's engine reports them (set_cookie).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "client/cookie_file.h"
#include "client/cookies.h"
#include "fuzz.h"
#include "platform/curl_lazy.h"

namespace tolvo::fuzz {

namespace {

using std::chrono::system_clock;

system_clock::time_point fixedNow() { return system_clock::time_point(std::chrono::seconds(1'750'000'000)); }

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto [line, rest] = splitAt(text, '\n');
        out.emplace_back(line);
        text = rest;
    }
    return out;
}

void checkStable(const client::PersistentCookieJarData& data) {
    const std::string bytes = client::encodeCookieJarData(data);
    auto back = client::decodeCookieJarData(bytes);
    FUZZ_CHECK(back, bytes);
    FUZZ_CHECK(back->v == data.v && back->cookies == data.cookies, bytes);
    FUZZ_CHECK(client::encodeCookieJarData(*back) == bytes, bytes);
}

// What the jar then keeps must survive the file: a jar that reads it back
// offers the engine the very same lines.
void checkJar(const std::string& path, std::string_view url, const std::vector<std::string>& engineLines) {
    ::unlink(path.c_str());
    auto jar = client::NewPersistentCookieJar(path, fixedNow);
    jar->onEngineCookies(std::string(url), engineLines);
    const client::PersistentCookieJarData data = jar->data();
    for (const auto& [key, e] : data.cookies) {
        auto line = client::netscapeCookieLine(e);
        FUZZ_CHECK(line && client::parseEngineCookie(*line), key);
    }
    checkStable(data);
    const std::vector<std::string> offered = jar->savedCookieLines();
    auto reread = client::NewPersistentCookieJar(path, fixedNow);
    FUZZ_CHECK(reread->savedCookieLines() == offered, readFile(path));
}

// Each line a Set-Cookie value, handed to curl's engine as a reply's header.
std::vector<std::string> engineTake(const std::vector<std::string>& headers) {
    static CURL* easy = [] {
        FUZZ_CHECK(curlLoaded(), "libcurl");
        CURL* e = curl_easy_init();
        FUZZ_CHECK(e != nullptr, "");
        return e;
    }();
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    for (const auto& h : headers) {
        const std::string line = "Set-Cookie: " + std::string(h.c_str());  // up to a NUL, as curl reads it
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    }
    std::vector<std::string> out;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* l = list; l != nullptr; l = l->next) out.emplace_back(l->data);
        curl_slist_free_all(list);
    }
    return out;
}

}  // namespace

int cookiesJson(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = client::decodeCookieJarData(text)) checkStable(*decoded);
    const std::string path = scratchDir() + "/cookies.json";
    FUZZ_CHECK(writeFile(path, text), "");
    auto jar = client::NewPersistentCookieJar(path, fixedNow);
    const std::vector<std::string> offered = jar->savedCookieLines();
    for (const auto& line : offered) FUZZ_CHECK(client::parseEngineCookie(line), line);
    // The engine took them all: the jar keeps what it had.
    jar->onSeeded(offered);
    checkStable(jar->data());
    return 0;
}

// First byte: 0 for engine lines as given, 1 for Set-Cookie values through
// curl's engine. Then the request URL on the first line, the rest one per line.
int setCookie(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto [url, rest] = splitAt(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\n');
    std::vector<std::string> given = lines(rest);
    std::vector<std::string> engineLines = (data[0] & 1) ? engineTake(given) : given;
    for (const auto& line : engineLines)
        if (auto c = client::parseEngineCookie(line)) FUZZ_CHECK(!client::engineIdentity(*c).empty(), line);
    checkJar(scratchDir() + "/set-cookie.json", url, engineLines);
    return 0;
}

}  // namespace tolvo::fuzz
