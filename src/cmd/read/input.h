// What `read` reads: a local file as it is, or a URL downloaded to a private
// temporary file that lives exactly as long as the command needs it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"

namespace tolvo::cmd {

// The resolved argument. A downloaded file is removed when this goes out of
// scope, however the command ends (Ctrl-C included: it only sets a flag, so
// the command still unwinds through here).
class ReadInput {
public:
    static ReadInput local(std::string path) { return ReadInput(std::move(path), false); }
    static ReadInput temporary(std::string path) { return ReadInput(std::move(path), true); }

    ReadInput(ReadInput&& o) noexcept : path_(std::move(o.path_)), downloaded_(o.downloaded_) {
        o.downloaded_ = false;
    }
    ReadInput& operator=(ReadInput&&) = delete;
    ~ReadInput();

    const std::string& path() const { return path_; }
    // A temporary file of this run, not the user's.
    bool downloaded() const { return downloaded_; }

private:
    ReadInput(std::string path, bool downloaded) : path_(std::move(path)), downloaded_(downloaded) {}
    std::string path_;
    bool downloaded_;
};

// An argument beginning "http://" or "https://" (exactly so) is downloaded;
// anything else is a local path that must be accessible ("cannot access
// file: %w") and a regular file ("<path>: not a regular file (character
// device)"), or a FIFO, which is read into a temporary file, at most
// client::kMaxDocumentBytes ("read <path>: larger than 25 MiB"). Download errors: "invalid URL: %w", "downloading URL: %w",
// "downloading URL: HTTP %d", "creating temp file: %w". The download goes
// over transport, without cookies, credentials or retries; deadline bounds
// connecting and each silence, not the whole. Any encoding the server
// chose is decoded; a document larger than the service accepts
// (client::kMaxDocumentBytes, decoded) fails naming the URL, nothing kept.
Result<ReadInput> resolveReadInput(Transport& transport, const std::string& arg,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The extension of a URL's path, percent-decoded, case kept: from the last
// "." after the last "/"; empty when there is none (or it would hold a NUL,
// which no file name can).
std::string extFromURLPath(std::string_view path);

}  // namespace tolvo::cmd
