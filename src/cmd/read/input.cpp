#include "cmd/read/input.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "client/client.h"
#include "client/limits.h"
#include "client/request.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/media_type.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tolvo::cmd {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; a "%" not followed by two hex digits stays as written.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The temporary file a download is being written to; removed unless kept.
struct Download {
    fs::UniqueFd fd;
    std::string path;

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() {
        fd.reset();
        if (!path.empty()) (void)fs::removeIfExists(path);
    }
    std::string keep() { return std::exchange(path, {}); }
};

Result<ReadInput> download(Transport& transport, const std::string& address, std::chrono::milliseconds deadline) {
    auto parsed = url::parse(address);
    if (!parsed) {
        if (!parsed.error().is<url::InvalidURL>()) return fail(std::move(parsed.error()).wrap("invalid URL: %w"));
        return fail(fmt::format("invalid URL: parse {}: {}", text::quote(address), parsed.error().causeText()));
    }
    // Only the program's name: the download is nothing of the service's, so
    // no credential, no cookie (the plain transport keeps none) and no retry.
    client::Client c = client::plainClient(transport, deadline);
    auto req = client::buildRequest(c, "GET", address);
    if (!req) return fail(std::move(req.error()).wrap("invalid URL: %w"));
    // The download may take as long as the link needs while it keeps
    // moving; it is held to what the service would accept, counted after
    // decoding (a server may compress unasked, and a small stream can
    // inflate to any size).
    req->pace = Pace::Transfer;
    req->decodeContent = true;
    req->maxReplyBytes = client::kMaxDocumentBytes;
    const std::string urlPath = parsed->path;

    Download file;
    bool creatingFailed = false;
    // Opened once the final reply is known to be a 200, when its type can
    // name the file, and filled as the body arrives: the body is never held
    // in memory, whatever its size.
    req->replyBodyTo = [&](int status, const std::string& contentType) -> Result<ReplyBodyFile> {
        if (status != 200) return ReplyBodyFile{};  // dropped: only the status is reported
        std::string ext = media_type::extFromContentType(contentType).value_or(extFromURLPath(urlPath));
        if (ext.empty()) ext = ".bin";
        auto tmp = fs::openTempFile("tolvo-read-", ext);
        if (!tmp) {
            creatingFailed = true;
            return fail(std::move(tmp.error()).wrap("creating temp file: %w"));
        }
        file.path = tmp->path;
        file.fd = std::move(tmp->fd);
        // A downloaded document may be a private one: owner only.
        if (::fchmod(file.fd.get(), 0600) != 0) {
            creatingFailed = true;
            return fail(fs::osError("chmod", file.path, errno).wrap("creating temp file: %w"));
        }
        return ReplyBodyFile{file.fd.get(), file.path};
    };

    auto resp = c.send(std::move(*req));
    if (!resp) {
        if (creatingFailed) return fail(std::move(resp.error()));
        if (const auto* t = resp.error().as<TransportError>(); t != nullptr && t->kind == TransportError::Kind::TooLarge)
            return fail(fmt::format("downloading URL: {} is larger than {} MiB, the largest document the service "
                                    "accepts",
                                    redact::url(address), client::kMaxDocumentBytes >> 20));
        return fail(std::move(resp.error()).wrap("downloading URL: %w"));
    }
    if (resp->statusCode != 200) return fail(fmt::format("downloading URL: HTTP {}", resp->statusCode));
    if (file.path.empty()) return fail("downloading URL: no reply body");
    TRY(file.fd.close(file.path), "downloading URL: %w");
    return ReadInput::temporary(file.keep());
}

// A FIFO named on purpose (a shell's "<(...)" gives one) is read once, to
// its end, into a private temporary file with the FIFO's extension: both
// modes then send a file of known length, and the bound is that of any
// document.
Result<ReadInput> copyFIFO(const std::string& path) {
    TRY_ASSIGN(std::string bytes, fs::readFileBounded(path, client::kMaxDocumentBytes));
    std::string ext = fs::extension(path);
    TRY_ASSIGN(fs::TempFile tmp, fs::openTempFile("tolvo-read-", ext.empty() ? ".bin" : ext),
               "creating temp file: %w");
    // Removed again however the rest goes.
    ReadInput input = ReadInput::temporary(tmp.path);
    // The document may be a private one: owner only.
    if (::fchmod(tmp.fd.get(), 0600) != 0)
        return fail(fs::osError("chmod", tmp.path, errno).wrap("creating temp file: %w"));
    TRY(fs::writeAll(tmp.fd.get(), bytes, tmp.path), "creating temp file: %w");
    TRY(tmp.fd.close(tmp.path), "creating temp file: %w");
    return input;
}

}  // namespace

ReadInput::~ReadInput() {
    if (downloaded_) (void)fs::removeIfExists(path_);
}

Result<ReadInput> resolveReadInput(Transport& transport, const std::string& arg, std::chrono::milliseconds deadline) {
    if (arg.starts_with("http://") || arg.starts_with("https://")) return download(transport, arg, deadline);
    struct stat st;
    if (::stat(arg.c_str(), &st) != 0) return fail(fs::osError("stat", arg, errno).wrap("cannot access file: %w"));
    if (S_ISFIFO(st.st_mode)) return copyFIFO(arg);
    // A device is no document, and one like /dev/zero never ends.
    TRY(fs::checkRegularFile(arg));
    return ReadInput::local(arg);
}

std::string extFromURLPath(std::string_view path) {
    std::string decoded = percentDecode(path);
    std::string_view name = decoded;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext(name.substr(dot));
    if (ext.find('\0') != std::string::npos) return "";
    return ext;
}

}  // namespace tolvo::cmd
