/*
 * Serves an upload body as three regions addressed by one position, pos_: head_, then the file's
 * bytes fetched with pread at their offset, then tail_; one read call may cross region boundaries.
 * rewind returns to position zero and drops the pass's digest, so each send re-reads the file and,
 * when hashing, re-hashes it from the first byte.
 */
#include "platform/multipart_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvo::multipart {

// Sequential read-ahead is only advice to the kernel; its result is ignored.
FilePartStream::FilePartStream(std::string head, std::string tail, fs::UniqueFd fd, std::uint64_t fileSize,
                               std::string path)
    : head_(std::move(head)), tail_(std::move(tail)), fd_(std::move(fd)), fileSize_(fileSize),
      path_(std::move(path)) {
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FilePartStream::rewind() {
    pos_ = 0;
    endChecked_ = false;
    hash_.reset();
    sentHash_.reset();
}

Result<std::size_t> FilePartStream::read(char* buf, std::size_t n) {
    const std::uint64_t fileEnd = head_.size() + fileSize_;
    std::size_t done = 0;
    auto changed = [&] { return fail(fmt::format("reading {}: file changed size during upload", path_)); };
    // Created on the first read after a rewind, so each pass's digest covers the file from offset
    // 0.
    if (hashing_ && !hash_) {
        auto h = crypto::Sha256::create();
        if (!h) return fail(std::move(h.error()).wrap("reading " + path_ + ": %w"));
        hash_.emplace(std::move(*h));
    }
    if (pos_ < head_.size() && done < n) {
        std::size_t k = std::min<std::uint64_t>(head_.size() - pos_, n - done);
        std::memcpy(buf + done, head_.data() + pos_, k);
        pos_ += k;
        done += k;
    }
    if (pos_ >= head_.size() && pos_ < fileEnd && done < n) {
        // One pread per call: after a short read, pos_ stays below fileEnd and the tail is left
        // for a later call.
        std::size_t want = std::min<std::uint64_t>(fileEnd - pos_, n - done);
        const auto offset = static_cast<off_t>(pos_ - head_.size());
        ssize_t k;
        do {
            k = ::pread(fd_.get(), buf + done, want, offset);
        } while (k < 0 && errno == EINTR);
        if (k < 0) return fail(fmt::format("reading {}: {}", path_, std::strerror(errno)));
        // Zero bytes before the announced end means the file shrank.
        if (k == 0) return changed();
        if (hash_) hash_->update(buf + done, static_cast<std::size_t>(k));
        pos_ += static_cast<std::uint64_t>(k);
        done += static_cast<std::size_t>(k);
    }
    if (pos_ == fileEnd && !endChecked_) {
        // Bytes beyond the announced size mean the file is being written:
        // stop before the body completes rather than send a cut-off
        // document as if it were whole. Checked once per pass, an empty
        // file included.
        endChecked_ = true;
        char extra;
        ssize_t more;
        do {
            // One byte at offset fileSize_ tells whether the file grew.
            more = ::pread(fd_.get(), &extra, 1, static_cast<off_t>(fileSize_));
        } while (more < 0 && errno == EINTR);
        if (more < 0) return fail(fmt::format("reading {}: {}", path_, std::strerror(errno)));
        if (more > 0) return changed();
    }
    if (pos_ >= fileEnd && done < n && pos_ < size()) {
        std::size_t k = std::min<std::uint64_t>(size() - pos_, n - done);
        std::memcpy(buf + done, tail_.data() + (pos_ - fileEnd), k);
        pos_ += k;
        done += k;
    }
    // Set once per pass, when the final tail byte is handed out.
    if (pos_ == size() && hash_ && !sentHash_) {
        auto digest = hash_->hexDigest();
        if (!digest) return fail(std::move(digest.error()).wrap("reading " + path_ + ": %w"));
        sentHash_ = "sha256:" + *digest;
    }
    return done;
}

}  // namespace tolvo::multipart
