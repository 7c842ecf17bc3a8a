// A multipart/form-data body of one file part, streamed from the file:
// the part header, the file's bytes read through in large blocks, the
// closing boundary. Its length is known up front and it replays from the
// start on every send, so an upload never holds the file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace tolvo::multipart {

class FilePartStream final : public BodyStream {
public:
    // head: everything before the file's bytes; tail: everything after
    // (both empty: the file's bytes alone, as a plain body).
    // fd: the file, open for reading, of size fileSize; every pass reads it
    // from offset 0, so a file replaced under its name meanwhile is not
    // mixed in. path only names the file in errors.
    FilePartStream(std::string head, std::string tail, fs::UniqueFd fd, std::uint64_t fileSize, std::string path);

    // Asks for sentHash from the next pass on. Off by default: a body whose
    // hash nobody records should not pay for a digest.
    void hashWhatIsSent() { hashing_ = true; }

    std::uint64_t size() const override { return head_.size() + fileSize_ + tail_.size(); }
    void rewind() override;
    // Fails with "reading <path>: <reason>", or "reading <path>: file
    // changed size during upload" when the file no longer has the size the
    // body announced (it shrank, or it grew: its extra bytes are not sent
    // and the pass stops before the body is complete).
    Result<std::size_t> read(char* buf, std::size_t n) override;

    // "sha256:<hex>" of the file's bytes in the last pass that went to the
    // end: the content the receiver got. Nothing when no pass since the last
    // rewind was complete, or when hashWhatIsSent was not called.
    const std::optional<std::string>& sentHash() const { return sentHash_; }

private:
    std::string head_, tail_;
    fs::UniqueFd fd_;
    std::uint64_t fileSize_;
    std::string path_;
    std::uint64_t pos_ = 0;  // within the whole body
    bool endChecked_ = false;  // this pass has looked past the file's end
    bool hashing_ = false;
    std::optional<crypto::Sha256> hash_;  // this pass's digest, when hashing_
    std::optional<std::string> sentHash_;
};

}  // namespace tolvo::multipart
