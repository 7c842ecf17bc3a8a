/*
 * Shared support for the fuzz targets: a table that maps each target's name to its entry function,
 * the failure report for checks, a scratch folder for each process, and small file and string
 * helpers. The scratch folder is made on the first call to scratchDir, under TMPDIR or /tmp, and
 * it is removed with everything in it when the process exits. Targets write their inputs into it
 * through writeFile.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "fuzz.h"

namespace tolvo::fuzz {

std::span<const Target> targets() {
    static constexpr Target all[] = {
        {"retry_after", retryAfter},   {"cell_range", cellRange},           {"error_body", errorBody},
        {"json_writer", jsonWriter},   {"set_cookie", setCookie},           {"cookies_json", cookiesJson},
        {"config_json", configJson},   {"cache_json", cacheJson},           {"png_diff", pngDiff},
        {"multipart_name", multipartName}, {"sniff", sniff},                {"websocket_frames", websocketFrames},
        {"rpc_lines", rpcLines},       {"redact", redactText},              {"cli_args", cliArgs},
        {"http_header", httpHeader},   {"reply_records", replyRecords},
    };
    return all;
}

// Builds "file:line: check failed: condition" and adds the detail in parentheses only when it is
// non-empty. Under libFuzzer it prints the message and aborts, so the run ends as a crash;
// otherwise it throws, so a caller can catch the failure and go on.
void checkFailed(const char* condition, const char* file, int line, const std::string& detail) {
    std::ostringstream msg;
    msg << file << ":" << line << ": check failed: " << condition;
    if (!detail.empty()) msg << " (" << detail << ")";
#ifdef TOLVO_LIBFUZZER
    std::fprintf(stderr, "%s\n", msg.str().c_str());
    std::abort();
#else
    throw std::runtime_error(msg.str());
#endif
}

namespace {

std::string makeScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the trailing XXXXXX in place, so tmpl
    // becomes the path of the folder it created.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvo-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return tmpl;
}

void removeScratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing while the process exits.
    std::filesystem::remove_all(scratchDir(), ec);
}

}  // namespace

const std::string& scratchDir() {
    // Never destroyed: the exit handler that removes the folder runs after
    // the destructors of statics made before it was registered.
    static const std::string* dir = [] {
        auto* d = new std::string(makeScratch());
        std::atexit(removeScratch);
        return d;
    }();
    return *dir;
}

bool writeFile(const std::string& path, std::string_view bytes) {
    // trunc drops any earlier content of the file. The result tells whether the stream is still
    // good after the write and the flush.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the first separator splits: "a\nb\nc" gives "a" and "b\nc". With no separator the whole
// input is the first part and the rest is empty.
Split splitAt(std::string_view input, char separator) {
    auto at = input.find(separator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace tolvo::fuzz
