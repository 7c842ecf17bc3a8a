#include "client/cache.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/scanner.h"
#include "platform/json/writer.h"

namespace tolvo::client {

namespace {

constexpr int kCacheVersion = 3;
constexpr const char* kCacheFile = "cache.json";
// Far above what kMaxEntries entries take (about 350 bytes each): a larger
// file is not one the cache wrote, and counts as empty.
constexpr std::uint64_t kMaxCacheBytes = 64 << 20;

using Stored = FileCache::Stored;

// A rewrite over a file an older version grew past the bound keeps only the
// best kMaxEntries as it reads: once this many are held, the rest go.
constexpr std::size_t kPruneAt = 2 * FileCache::kMaxEntries;

// One entry while cache.json is rewritten. The texts are views: into the
// mapped file where they needed no decoding, into the scan's own storage
// where they did or where an entry was kept past a prune, or into this
// process's records; a full cache is ten thousand entries, and copying each
// text costs more than the rest.
struct EntryView {
    std::string_view key, fileID, revisionID, contentHash, filename;
    std::int64_t bytes = 0;
    std::int64_t used = 0;
    std::optional<FileIdentity> identity;
    int slot = -1;  // the scan's storage holding the texts, if any

    static EntryView of(std::string_view key, const Stored& s) {
        const CacheEntry& e = s.entry;
        return {key, e.fileID, e.revisionID, e.contentHash, e.filename, e.bytes, s.used, e.identity};
    }
    bool sameEntry(const CacheEntry& e) const {
        return fileID == e.fileID && revisionID == e.revisionID && contentHash == e.contentHash &&
               bytes == e.bytes && filename == e.filename && identity == e.identity;
    }
    Stored stored() const {
        return {CacheEntry{std::string(fileID), std::string(revisionID), std::string(contentHash), bytes,
                           std::string(filename), identity},
                used};
    }
};

// The order in which entries stay when there are too many: those that must
// stay (this process's own changes, the one in use), then the most recently
// used; of equal stamps the earlier key, so every process makes the same
// choice.
struct Rank {
    bool mustStay;
    std::int64_t used;
    std::string_view key;
    bool operator<(const Rank& o) const {
        if (mustStay != o.mustStay) return mustStay;
        if (used != o.used) return used > o.used;
        return key < o.key;
    }
};

// Keeps the kMaxEntries best of entries by rank, in their order; dropped
// sees each one that goes.
template <class RankOf, class Dropped>
void keepBest(std::vector<EntryView>& entries, RankOf rankOf, Dropped dropped) {
    if (entries.size() <= FileCache::kMaxEntries) return;
    std::vector<Rank> ranks;
    ranks.reserve(entries.size());
    for (const EntryView& e : entries) ranks.push_back(rankOf(e));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::nth_element(order.begin(), order.begin() + FileCache::kMaxEntries, order.end(),
                     [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    std::vector<bool> keep(entries.size(), false);
    for (std::size_t k = 0; k < FileCache::kMaxEntries; ++k) keep[order[k]] = true;
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (keep[i])
            entries[out++] = entries[i];
        else
            dropped(entries[i]);
    }
    entries.resize(out);
}

// The text of a string literal the scanner has checked. Literals without
// escapes (nearly all) are their own text.
std::string decodeString(std::string_view lit) {
    if (lit.find('\\') == std::string_view::npos) return std::string(lit.substr(1, lit.size() - 2));
    auto v = json::parseGeneric(lit);
    return v ? v->asString() : std::string();
}

// Whether a checked string literal spells text. An escape makes a literal
// longer than its text, so only a longer one needs decoding; one of the
// text's own length matches byte for byte, unless text holds a backslash.
bool spells(std::string_view lit, std::string_view text) {
    // No literal at all: a member of an array, or of no object.
    if (lit.size() < 2) return false;
    std::string_view inner = lit.substr(1, lit.size() - 2);
    if (inner.size() < text.size()) return false;
    if (inner.size() == text.size() && text.find('\\') == std::string_view::npos) return inner == text;
    return inner.find('\\') != std::string_view::npos && decodeString(lit) == text;
}

// A whole number in 64 bits written as one ("3", not "3.0"), as the typed
// reader has always wanted it.
bool integerLiteral(std::string_view lit, std::int64_t& out) {
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    return ec == std::errc() && end == lit.data() + lit.size();
}

// One pass over cache.json as the scanner reads it, with the rules the
// format has always been read by: an object whose "v" is exactly 3 and
// whose "entries" is an object (null or absent: none); each entry an object
// whose four text members are strings or null and whose "bytes" is a whole
// number or null; other members, anywhere, are skipped. A member of the
// wrong kind makes the whole file unusable; of duplicate keys the last
// wins. "last_used" and the identity members are known to this version
// alone, so a bad one only counts as never used, or as no identity.
//
// With a wanted key it keeps that one entry (a lookup); when collecting,
// every entry (a rewrite), as views that live as long as the text and the
// sink; both at once for a rewrite that also looks one up. While collecting
// a sorted file it keeps no more than kPruneAt entries: past that only the
// best kMaxEntries by rank stay, their texts copied out of the file, whose
// pages read so far are then released.
class CacheSink {
public:
    // mustStay: keys no prune may drop.
    CacheSink(const std::string* wanted, bool collect,
              std::function<bool(std::string_view)> mustStay = nullptr)
        : wanted_(wanted), collect_(collect), mustStay_(std::move(mustStay)) {}
    CacheSink(const CacheSink&) = delete;
    CacheSink& operator=(const CacheSink&) = delete;

    void begin(char c) {
        value(c == '{' ? Kind::Object : Kind::Other, {});
        if (depth_ == 1 && c == '{' && spells(topKey_, "entries")) inEntries_ = true;
        if (depth_ == 2 && inEntries_) {
            inEntry_ = true;
            isWanted_ = wanted_ != nullptr && spells(entryKey_, *wanted_);
            keep_ = collect_ || isWanted_;
            current_ = EntryView{};
            identity_ = FileIdentity{};
            identityMembers_ = 0;
        }
        ++depth_;
    }
    void element(bool) {}
    void key(std::string_view lit) {
        if (depth_ == 1)
            topKey_ = lit;
        else if (depth_ == 2)
            entryKey_ = lit;
        else if (depth_ == 3 && inEntry_)
            field_ = fieldOf(lit);
    }
    void end(char, bool) {
        --depth_;
        if (depth_ == 2 && inEntry_) {
            inEntry_ = false;
            ++count_;
            if (identityMembers_ == kAllIdentityMembers) current_.identity = identity_;
            if (collect_) {
                current_.key = text(entryKey_);
                if (sorted_ && count_ > 1 && !(lastKey_ < current_.key)) sorted_ = false;
                lastKey_.assign(current_.key);
                // In a sorted file, once pruned: an entry that ranks below
                // the last one kept can never be among the best.
                if (isWanted_ || !sorted_ || !worstKept_ ||
                    !(*worstKept_ < Rank{false, current_.used, current_.key}) ||
                    (mustStay_ && mustStay_(current_.key))) {
                    for (std::string_view* member :
                         {&current_.fileID, &current_.revisionID, &current_.contentHash, &current_.filename})
                        if (!member->empty()) *member = text(*member);
                    if (isWanted_) found_ = current_.stored();
                    all_.push_back(current_);
                    if (sorted_ && all_.size() >= kPruneAt) prune(entryKey_.data());
                }
            } else if (isWanted_) {
                found_ = current_.stored();
            }
            if (collect_) {
                // Past the first prune the file is a large one read once:
                // what lies behind is released every few MiB.
                if (worstKept_ && entryKey_.data() - released_ >= kReleaseEvery) release(entryKey_.data());
            }
        } else if (depth_ == 1 && inEntries_) {
            inEntries_ = false;
        }
    }
    void string(std::string_view lit) { value(Kind::String, lit); }
    void number(std::string_view lit) { value(Kind::Number, lit); }
    void literal(std::string_view word) { value(word == "null" ? Kind::Null : Kind::Other, word); }

    // Whether the file is one to use (once the scan succeeded).
    bool usable() const { return !bad_ && version_ == kCacheVersion; }
    // Entries in the file, duplicates counted.
    std::size_t count() const { return count_; }
    std::optional<Stored>& found() { return found_; }
    std::vector<EntryView>& all() { return all_; }
    // The text scanned, and room for its entries, so that a full cache does
    // not grow its list (and touch fresh memory) a dozen times.
    void expect(std::string_view text) {
        text_ = text;
        released_ = text.data();
        if (collect_) all_.reserve(std::min(text.size() / 256 + 16, kPruneAt + 1));
    }

private:
    enum class Kind { Object, String, Number, Null, Other };
    enum class Field {
        Other, FileID, RevisionID, ContentHash, Filename, Bytes, LastUsed,
        Device, Inode, Size, MtimeNs, CtimeNs, TakenNs,
    };
    static constexpr unsigned kAllIdentityMembers = 0x3F;

    static Field fieldOf(std::string_view lit) {
        const std::string_view name = lit.substr(1, lit.size() - 2);
        // No known name holds an escape: only an unknown literal with one
        // may spell a known name another way.
        Field f = knownField(name);
        if (f == Field::Other && name.find('\\') != std::string_view::npos) f = knownField(decodeString(lit));
        return f;
    }

    static Field knownField(std::string_view name) {
        // By length first: this runs for every member of every entry.
        auto is = [&](std::string_view known, Field f) { return name == known ? f : Field::Other; };
        switch (name.size()) {
            case 4: return is("size", Field::Size);
            case 5: return name[0] == 'b' ? is("bytes", Field::Bytes) : is("inode", Field::Inode);
            case 6: return is("device", Field::Device);
            case 7: return is("file_id", Field::FileID);
            case 8:
                if (name[0] == 'f') return is("filename", Field::Filename);
                if (name[0] == 'm') return is("mtime_ns", Field::MtimeNs);
                if (name[0] == 'c') return is("ctime_ns", Field::CtimeNs);
                return is("taken_ns", Field::TakenNs);
            case 9: return is("last_used", Field::LastUsed);
            case 11: return is("revision_id", Field::RevisionID);
            case 12: return is("content_hash", Field::ContentHash);
            default: return Field::Other;
        }
    }

    // A literal's text: a view of the literal itself unless it holds an
    // escape; then decoded into storage of the sink's own.
    std::string_view text(std::string_view lit) {
        if (lit.find('\\') == std::string_view::npos) return lit.substr(1, lit.size() - 2);
        return decoded_.emplace_back(decodeString(lit));
    }

    // A value starting at the current depth.
    void value(Kind kind, std::string_view lit) {
        if (bad_) return;
        switch (depth_) {
            case 0:
                if (kind != Kind::Object) bad_ = true;
                return;
            case 1:
                if (spells(topKey_, "v")) {
                    std::int64_t v = 0;
                    version_ = kind == Kind::Number && integerLiteral(lit, v) ? v : 0;
                } else if (spells(topKey_, "entries")) {
                    // The last "entries" is the one that counts.
                    count_ = 0;
                    found_.reset();
                    all_.clear();
                    if (kind != Kind::Object && kind != Kind::Null) bad_ = true;
                }
                return;
            case 2:
                if (inEntries_ && kind != Kind::Object) bad_ = true;
                return;
            case 3:
                if (inEntry_) field(kind, lit);
                return;
            default:
                return;
        }
    }

    void identityMember(unsigned bit, std::int64_t& out, Kind kind, std::string_view lit) {
        if (kind == Kind::Number && integerLiteral(lit, out))
            identityMembers_ |= bit;
        else
            identityMembers_ &= ~bit;
    }

    void field(Kind kind, std::string_view lit) {
        std::string_view* out = nullptr;
        switch (field_) {
            case Field::FileID: out = &current_.fileID; break;
            case Field::RevisionID: out = &current_.revisionID; break;
            case Field::ContentHash: out = &current_.contentHash; break;
            case Field::Filename: out = &current_.filename; break;
            case Field::Bytes:
                if (kind == Kind::Number ? !integerLiteral(lit, current_.bytes) : kind != Kind::Null) bad_ = true;
                return;
            case Field::LastUsed:
                if (kind != Kind::Number || !integerLiteral(lit, current_.used)) current_.used = 0;
                return;
            case Field::Device: return identityMember(1, identity_.device, kind, lit);
            case Field::Inode: return identityMember(2, identity_.inode, kind, lit);
            case Field::Size: return identityMember(4, identity_.size, kind, lit);
            case Field::MtimeNs: return identityMember(8, identity_.mtimeNs, kind, lit);
            case Field::CtimeNs: return identityMember(16, identity_.ctimeNs, kind, lit);
            case Field::TakenNs: return identityMember(32, identity_.takenNs, kind, lit);
            case Field::Other: return;
        }
        if (kind == Kind::String) {
            // While collecting, the literal itself: decoded only if the
            // entry is kept (see end).
            if (collect_)
                *out = lit;
            else if (keep_)
                *out = text(lit);
        } else if (kind == Kind::Null) {
            *out = {};
        } else {
            bad_ = true;
        }
    }

    Rank rankOf(const EntryView& e) const { return Rank{mustStay_ && mustStay_(e.key), e.used, e.key}; }

    // Keeps the best kMaxEntries of what was collected, with their texts in
    // storage of the sink's own, and releases the pages of the file before
    // upTo: the entries behind it that still matter are all copied.
    void prune(const char* upTo) {
        keepBest(all_, [&](const EntryView& e) { return rankOf(e); },
                 [&](const EntryView& e) {
                     if (e.slot >= 0) freeSlots_.push_back(e.slot);
                 });
        worstKept_.reset();
        for (EntryView& e : all_) {
            if (e.slot < 0) own(e);
            const Rank r = rankOf(e);
            if (!worstKept_ || *worstKept_ < r) worstKept_ = r;
        }
        release(upTo);
    }

    // Releases the pages of the file before upTo. The mapping is private
    // and never written: a page released here is only read again from the
    // file if something looks at it (a view of an entry kept since).
    void release(const char* upTo) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto behind = static_cast<std::size_t>(upTo - text_.data()) / page * page;
        if (behind > 0) (void)::madvise(const_cast<char*>(text_.data()), behind, MADV_DONTNEED);
        released_ = upTo;
    }

    // Moves an entry's texts into a slot of the sink's own.
    void own(EntryView& e) {
        int slot;
        if (!freeSlots_.empty()) {
            slot = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            slot = static_cast<int>(slots_.size());
            slots_.emplace_back();
        }
        std::string& s = slots_[static_cast<std::size_t>(slot)];
        std::string_view* parts[] = {&e.key, &e.fileID, &e.revisionID, &e.contentHash, &e.filename};
        s.clear();
        for (const std::string_view* p : parts) s += *p;
        std::size_t at = 0;
        for (std::string_view* p : parts) {
            *p = std::string_view(s).substr(at, p->size());
            at += p->size();
        }
        e.slot = slot;
    }

    const std::string* wanted_;
    bool collect_;
    std::function<bool(std::string_view)> mustStay_;
    std::string_view text_;

    std::size_t depth_ = 0;
    std::string_view topKey_, entryKey_;
    Field field_ = Field::Other;
    bool inEntries_ = false, inEntry_ = false, keep_ = false, isWanted_ = false;
    EntryView current_;
    FileIdentity identity_;
    unsigned identityMembers_ = 0;

    bool bad_ = false;
    std::int64_t version_ = 0;
    std::size_t count_ = 0;
    std::optional<Stored> found_;
    std::vector<EntryView> all_;
    bool sorted_ = true;
    std::string lastKey_;
    // The rank of the worst entry the last prune kept; its key is a view
    // into a slot, which stays while that entry is kept.
    std::optional<Rank> worstKept_;
    static constexpr std::ptrdiff_t kReleaseEvery = 4 << 20;
    const char* released_ = nullptr;
    std::deque<std::string> decoded_;  // stable addresses for the views
    std::deque<std::string> slots_;    // stable too; a slot's text is only rewritten once freed
    std::vector<int> freeSlots_;
};

// cache.json mapped read-only. Reading it instead would cost a fresh page
// of memory for every 4 KiB, which on some machines (virtual ones above
// all) costs more than scanning the text. The file is only ever replaced by
// rename, never rewritten in place, so the mapped pages stay what they were
// while they are read.
class MappedCacheFile {
public:
    // Nothing when there is no file to use: missing, a link or anything but
    // a regular file (the cache never makes those), empty, or larger than
    // maxBytes. Opened without blocking, so a FIFO swapped in after the
    // check is caught by the second look rather than waited on. Pages are
    // read as they are looked at: a lookup looks at a few, and a large
    // file read whole gives back what it has read as it goes.
    static std::optional<MappedCacheFile> open(const std::string& path, std::uint64_t maxBytes) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
            static_cast<std::uint64_t>(st.st_size) > maxBytes)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) return std::nullopt;
        return MappedCacheFile(static_cast<const char*>(p), size, st);
    }
    MappedCacheFile(MappedCacheFile&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(o.size_), st_(o.st_) {}
    MappedCacheFile& operator=(MappedCacheFile&&) = delete;
    ~MappedCacheFile() {
        if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    }
    std::string_view text() const { return {data_, size_}; }
    // Whether path is still this file, unchanged: the file is replaced
    // whole by rename, which a new inode shows, and nothing writes it in
    // place, which the times would show.
    bool currentAt(const std::string& path) const {
        struct stat now;
        return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st_.st_dev &&
               now.st_ino == st_.st_ino && now.st_size == st_.st_size &&
               now.st_mtim.tv_sec == st_.st_mtim.tv_sec && now.st_mtim.tv_nsec == st_.st_mtim.tv_nsec &&
               now.st_ctim.tv_sec == st_.st_ctim.tv_sec && now.st_ctim.tv_nsec == st_.st_ctim.tv_nsec;
    }

private:
    MappedCacheFile(const char* data, std::size_t size, const struct stat& st) : data_(data), size_(size), st_(st) {}
    const char* data_;
    std::size_t size_;
    struct stat st_;
};

// Runs sink over a mapped cache.json: whether it is one to use (valid, of
// this version).
bool scan(const MappedCacheFile& file, CacheSink& sink) {
    sink.expect(file.text());
    json::detail::Scanner<CacheSink> scanner(file.text(), sink);
    return scanner.run() && sink.usable();
}

// Runs sink over cache.json. The mapped file when it is one to use (views
// the sink kept point into it); nothing when it is missing, unreadable, too
// large, not valid or of another version.
std::optional<MappedCacheFile> scanCacheFile(const std::string& dir, CacheSink& sink) {
    auto file = MappedCacheFile::open(fs::join(dir, kCacheFile), kMaxCacheBytes);
    if (!file || !scan(*file, sink)) return std::nullopt;
    return file;
}

// A file up to this size is searched, not scanned: a full cache in the
// writer's layout, with room for long paths. A larger one was grown by an
// older version (or holds very long keys): it is read whole, and trimmed.
constexpr std::size_t kSearchedBytes = 16 << 20;

// The writer's layout, which binary search relies on: each entry's key on a
// line of its own, indented four spaces, members indented further.
constexpr std::string_view kSortedHead = "{\n  \"v\": 3,\n  \"entries\": {\n";
constexpr std::string_view kSortedTail = "\n    }\n  }\n}";
constexpr std::string_view kEntryLine = "\n    \"";

// The key literal (quotes included) of the entry line starting at the
// newline at; empty when the line is cut short.
std::string_view keyLiteralAt(std::string_view text, std::size_t at) {
    const std::size_t open = at + kEntryLine.size() - 1;
    for (std::size_t i = open + 1;;) {
        i = text.find_first_of("\"\\", i);
        if (i == std::string_view::npos) return {};
        if (text[i] == '"') return text.substr(open, i + 1 - open);
        i += 2;
    }
}

// A key literal's text; nothing when it does not decode.
std::optional<std::string> keyText(std::string_view lit) {
    if (lit.find('\\') == std::string_view::npos) return std::string(lit.substr(1, lit.size() - 2));
    auto v = json::parseGeneric(lit);
    if (!v || v->kind() != json::Value::Kind::String) return std::nullopt;
    return v->asString();
}

// The entry under key by binary search over the lines of a file in the
// writer's layout, which it writes sorted. Nothing when the file is in
// another layout, the search finds no such key (a file written by hand may
// be in any order), the entry does not read as one, or its key appears
// twice: the caller then scans the whole file, which settles all of these.
std::optional<Stored> findSorted(std::string_view text, const std::string& key) {
    if (!text.starts_with(kSortedHead) || !text.ends_with(kSortedTail) ||
        text.substr(kSortedHead.size() - 1, kEntryLine.size()) != kEntryLine)
        return std::nullopt;
    const std::size_t tail = text.size() - kSortedTail.size();
    // The first entry line starting at or after from, and before tail.
    auto lineFrom = [&](std::size_t from) {
        std::size_t at = text.find(kEntryLine, from);
        return at < tail ? at : std::string_view::npos;
    };
    std::size_t lo = kSortedHead.size() - 1, hi = tail, at = std::string_view::npos;
    std::string_view lit;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t line = lineFrom(mid);
        if (line == std::string_view::npos || line >= hi) {
            hi = mid;
            continue;
        }
        lit = keyLiteralAt(text, line);
        auto k = lit.empty() ? std::nullopt : keyText(lit);
        if (!k) return std::nullopt;
        if (*k == key) {
            at = line;
            break;
        }
        if (*k < key)
            lo = line + 1;
        else
            hi = mid;
    }
    if (at == std::string_view::npos) return std::nullopt;
    // The entry's object runs to the next entry line (or the file's end),
    // less the comma between them.
    const std::size_t objectStart = lit.data() + lit.size() - text.data();
    const std::size_t next = lineFrom(objectStart);
    std::string_view object = text.substr(objectStart, (next == std::string_view::npos ? tail + 6 : next) - objectStart);
    if (!object.starts_with(": ")) return std::nullopt;
    object.remove_prefix(2);
    if (object.ends_with(",")) object.remove_suffix(1);
    if (next != std::string_view::npos) {
        std::string_view nextLit = keyLiteralAt(text, next);
        if (nextLit.empty() || keyText(nextLit) == key) return std::nullopt;
    }
    // Read as the whole file would be, by the same rules.
    std::string doc = "{\"v\":3,\"entries\":{";
    doc.append(lit).append(":").append(object).append("}}");
    CacheSink sink(&key, false);
    json::detail::Scanner<CacheSink> scanner(doc, sink);
    if (!scanner.run() || !sink.usable() || sink.count() != 1 || !sink.found()) return std::nullopt;
    return std::move(sink.found());
}

std::int64_t wallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool keyLess(const EntryView& a, const EntryView& b) { return a.key < b.key; }

// Writes cache.json anew, entries in ascending key order, through the
// program's writer (indented, no final newline): the members older versions
// know in their places, then "last_used" and the file's identity, which
// they skip. Written in pieces
// as it grows: a full cache is ten thousand records, and a value tree or the
// whole text in memory costs several times the writing.
Status writeCacheFile(const std::string& path, const std::vector<EntryView>& entries) {
    // Not secret: readable by others unless the user's umask says otherwise.
    TRY_ASSIGN(fs::AtomicFile f, fs::AtomicFile::create(path, fs::umaskedMode(0644)));
    constexpr std::size_t kPiece = 256 << 10;
    std::string out;
    out.reserve(kPiece + 8192);
    json::Emitter w(out);
    w.beginObject();
    w.key("v");
    w.integer(kCacheVersion);
    w.key("entries");
    w.beginObject();
    for (const EntryView& e : entries) {
        w.key(e.key);
        w.beginObject();
        w.key("file_id");
        w.string(e.fileID);
        w.key("revision_id");
        w.string(e.revisionID);
        w.key("content_hash");
        w.string(e.contentHash);
        w.key("bytes");
        w.integer(e.bytes);
        w.key("filename");
        w.string(e.filename);
        w.key("last_used");
        w.integer(e.used);
        if (const auto& id = e.identity) {
            w.key("device");
            w.integer(id->device);
            w.key("inode");
            w.integer(id->inode);
            w.key("size");
            w.integer(id->size);
            w.key("mtime_ns");
            w.integer(id->mtimeNs);
            w.key("ctime_ns");
            w.integer(id->ctimeNs);
            w.key("taken_ns");
            w.integer(id->takenNs);
        }
        w.endObject();
        if (out.size() >= kPiece) {
            TRY(f.write(out));
            out.clear();
        }
    }
    w.endObject();
    w.endObject();
    TRY(f.write(out));
    // Atomic replacement: a crash mid-write never leaves a truncated file.
    return f.commit();
}

}  // namespace

// cache.json read whole for a rewrite: its entries, as views into the
// mapped file and the sink's own storage.
struct FileCache::Snapshot {
    MappedCacheFile file;
    std::unique_ptr<CacheSink> sink;
};

FileCache::FileCache(std::string dir) : clock(wallClock), dir_(std::move(dir)) {}

// A trim that no change of this process carried out is done now, once the
// command is over.
FileCache::~FileCache() {
    if (trimDue_) {
        std::lock_guard lock(mu_);
        save();
    }
}

std::unique_ptr<FileCache::Snapshot> FileCache::readWhole(const std::string* wanted) {
    // Asked only while the file is scanned, here.
    auto mustStay = [this, wanted](std::string_view key) {
        return pending_.contains(key) || touched_.contains(key) || (wanted != nullptr && key == *wanted);
    };
    auto sink = std::make_unique<CacheSink>(wanted, true, mustStay);
    // Read page by page as it is scanned: a large file is read only once.
    auto file = scanCacheFile(dir_, *sink);
    if (!file) return nullptr;
    return std::make_unique<Snapshot>(Snapshot{std::move(*file), std::move(sink)});
}

namespace {

// The user's own cache folder: $XDG_CACHE_HOME/tolvo (an absolute one),
// else ~/.cache/tolvo; empty when there is no home to find.
std::string userCacheDir() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') return fs::join(x, "tolvo");
    auto home = fs::homeDir();
    if (!home || home->empty()) return "";
    return fs::join(fs::join(*home, ".cache"), "tolvo");
}

}  // namespace

std::shared_ptr<FileCache> NewFileCache() {
    // The shared temporary folder first, where every earlier version kept
    // the cache; when another user owns "tolvo" there, the user's own cache
    // folder. Never the working folder: a cache there would land in the
    // user's project (and in their commits).
    std::string dir = fs::join(fs::tempDir(), "tolvo");
    if (!probeWritable(dir)) {
        dir = userCacheDir();
        if (!dir.empty() && !probeWritable(dir)) dir.clear();
    }
    return std::make_shared<FileCache>(std::move(dir));
}

namespace {

// A folder in the shared temporary folder can be made by anyone first, and
// one that others can write lets them plant entries or links: only a real
// folder (not a link) of this user's, writable by no one else, is used.
bool privateFolder(const std::string& dir) {
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool probeWritable(const std::string& dir) {
    if (!fs::makeDirs(fs::dirName(dir), 0755)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!privateFolder(dir)) return false;
    // A name of this run's own: processes probing at once must not take one
    // another's probe for a folder they cannot use (the loser would put its
    // entries in another cache). mkstemp makes a new file only, never
    // through a link.
    std::string probe = fs::join(dir, ".probe-XXXXXX");
    fs::UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = fs::writeAll(fd.get(), "ok", probe).has_value();
    ok = fd.close(probe).has_value() && ok;
    ::unlink(probe.c_str());
    return ok;
}

std::optional<CacheEntry> FileCache::Get(const std::string& path, const std::string& baseURL,
                                         const std::string& orgID) {
    std::lock_guard lock(mu_);
    const std::string key = entryKey(path, baseURL, orgID);
    if (auto it = mine_.find(key); it != mine_.end()) {
        if (!it->second) return std::nullopt;
        return it->second->entry;
    }
    if (dir_.empty()) return std::nullopt;
    // Anything unusable counts as an empty cache: a bad file must never stop
    // a command, and the next change rewrites it.
    auto file = MappedCacheFile::open(fs::join(dir_, kCacheFile), kMaxCacheBytes);
    if (!file) return std::nullopt;
    std::optional<Stored> found;
    if (file->text().size() > kSearchedBytes) {
        // Written by a version that kept everything: read once, keeping
        // only what a trim would keep, and trimmed by the next change of
        // this process (or at its end) from what this read kept, unless
        // the file changed meanwhile; the entry looked up is in use, and
        // stays.
        file.reset();
        auto whole = readWhole(&key);
        if (!whole) return std::nullopt;
        found = std::move(whole->sink->found());
        if (found) {
            touched_.insert(key);
            seen_[key] = found->used;
        }
        if (whole->sink->count() > kMaxEntries) {
            snapshot_ = std::move(whole);
            trimDue_ = true;
        }
    } else if (!(found = findSorted(file->text(), key))) {
        CacheSink sink(&key, false);
        if (!scan(*file, sink)) return std::nullopt;
        found = std::move(sink.found());
        // Over the bound, and small enough to be searched: trimmed as well.
        if (sink.count() > kMaxEntries) {
            file.reset();
            if (found) touched_.insert(key);
            save();
        }
    }
    if (!found) return std::nullopt;
    seen_.try_emplace(key, found->used);
    return std::move(found->entry);
}

void FileCache::Put(const std::string& path, const std::string& baseURL, const std::string& orgID,
                    std::string fileID, std::string revisionID, std::string contentHash, std::int64_t bytes,
                    std::string filename, std::optional<FileIdentity> identity) {
    std::lock_guard lock(mu_);
    std::string key = entryKey(path, baseURL, orgID);
    // Only an identity that vouches for the content is worth keeping.
    if (identity && !vouches(*identity)) identity.reset();
    mine_[key] = Stored{CacheEntry{std::move(fileID), std::move(revisionID), std::move(contentHash), bytes,
                                   std::move(filename), identity},
                        clock()};
    if (dir_.empty()) return;
    pending_.insert(std::move(key));
    save();
}

void FileCache::Evict(const std::string& path, const std::string& baseURL, const std::string& orgID) {
    std::lock_guard lock(mu_);
    std::string key = entryKey(path, baseURL, orgID);
    mine_[key] = std::nullopt;
    if (dir_.empty()) return;
    pending_.insert(std::move(key));
    save();
}

void FileCache::Touch(const std::string& path, const std::string& baseURL, const std::string& orgID,
                      const std::optional<FileIdentity>& identity, const std::string& contentHash) {
    std::lock_guard lock(mu_);
    if (dir_.empty()) return;
    std::string key = entryKey(path, baseURL, orgID);
    if (identity && vouches(*identity)) verified_.insert_or_assign(key, std::pair(*identity, contentHash));
    // Recorded by this process: stamped when it was.
    if (mine_.contains(key)) return;
    auto seen = seen_.find(key);
    if (seen == seen_.end() || clock() - seen->second < kUseResolutionSeconds) return;
    touched_.insert(std::move(key));
    save();
}

// Read, change, replace: the change applies to what the file holds at that
// moment, so entries that other processes recorded since this one started
// are kept. Writers take turns through the lock on the folder, held from
// the read to the rename, so two processes saving at once never lose one
// another's change; readers need no lock, the file being replaced whole.
void FileCache::save() {
    // Ctrl-C while waiting: nothing is written, the command is ending. A
    // folder that cannot be locked is written unlocked, as best effort.
    auto lock = fs::lockFolder(dir_);
    if (!lock) return;
    const std::int64_t now = clock();
    // Holds the text the entries' views point into: what a lookup read, if
    // the file is still what it read, else a fresh read.
    std::unique_ptr<Snapshot> whole = std::move(snapshot_);
    if (!whole || !whole->file.currentAt(fs::join(dir_, kCacheFile))) whole = readWhole(nullptr);
    std::vector<EntryView> entries;
    if (whole) entries = std::move(whole->sink->all());
    // Files this cache wrote are sorted already. Of duplicate keys the last
    // wins: after a stable sort, the last of each run of equal keys stays.
    if (!std::is_sorted(entries.begin(), entries.end(), keyLess))
        std::stable_sort(entries.begin(), entries.end(), keyLess);
    auto firstKept = std::unique(entries.rbegin(), entries.rend(),
                                 [](const EntryView& a, const EntryView& b) { return a.key == b.key; });
    entries.erase(entries.begin(), firstKept.base());
    bool changed = false;

    auto position = [&](std::string_view key) {
        return std::lower_bound(entries.begin(), entries.end(), EntryView{.key = key}, keyLess);
    };
    for (const std::string& key : pending_) {
        const std::optional<Stored>& want = mine_.at(key);
        auto it = position(key);
        bool present = it != entries.end() && it->key == key;
        if (!want) {
            if (present) {
                entries.erase(it);
                changed = true;
            }
        } else if (!present) {
            entries.insert(it, EntryView::of(key, *want));
            changed = true;
        } else if (!it->sameEntry(want->entry) || want->used - it->used >= kUseResolutionSeconds) {
            *it = EntryView::of(key, *want);
            changed = true;
        }
    }
    for (const std::string& key : touched_) {
        auto it = position(key);
        if (it != entries.end() && it->key == key && now - it->used >= kUseResolutionSeconds) {
            it->used = now;
            changed = true;
        }
    }

    if (entries.size() > kMaxEntries) {
        // The most recently used stay, and this process's own changes
        // always do.
        keepBest(entries, [&](const EntryView& e) { return Rank{pending_.contains(e.key), e.used, e.key}; },
                 [](const EntryView&) {});
        changed = true;
    }

    // Written only along with something else: an identity alone is no
    // reason to rewrite the file.
    if (changed) {
        for (const auto& [key, verified] : verified_) {
            auto it = position(key);
            if (it != entries.end() && it->key == key && it->contentHash == verified.second)
                it->identity = verified.first;
        }
    }

    if (!changed) {
        // The file already says everything this process has to say.
        pending_.clear();
        touched_.clear();
        return;
    }
    // A failed write is ignored: mine_ still serves this process, and what
    // is pending is tried again with the next change.
    if (!writeCacheFile(fs::join(dir_, kCacheFile), entries)) return;
    for (const std::string& key : touched_) seen_[key] = now;
    pending_.clear();
    touched_.clear();
    verified_.clear();
    trimDue_ = false;
}

std::string entryKey(const std::string& path, const std::string& baseURL, const std::string& orgID) {
    return fs::cleanAbsolute(path) + "@" + baseURL + "@" + orgID;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Read after the look: a write that follows it in the same tick is
    // then within the racy window of this time.
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    constexpr std::int64_t kNs = 1'000'000'000;
    auto ns = [&](const struct timespec& t) { return std::int64_t(t.tv_sec) * kNs + t.tv_nsec; };
    return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim), ns(now)};
}

bool vouches(const FileIdentity& id) {
    constexpr std::int64_t kNs = 1'000'000'000;
    // Whole seconds in both: a file system that keeps no finer times.
    if (id.mtimeNs % kNs == 0 && id.ctimeNs % kNs == 0) return false;
    const std::int64_t racy = id.takenNs - kRacyWindowNs;
    return id.mtimeNs < racy && id.ctimeNs < racy;
}

Result<std::string> hashFile(const std::string& path) {
    TRY_ASSIGN(fs::InputFile f, fs::InputFile::open(path), "opening file for hashing: %w");
    TRY_ASSIGN(crypto::Sha256 h, crypto::Sha256::create(), "hashing file: %w");
    // Large blocks: one system call per MiB keeps the pass at the speed of
    // the digest itself.
    TRY(f.readAll([&](std::string_view chunk) { h.update(chunk); }), "hashing file: %w");
    TRY_ASSIGN(std::string digest, h.hexDigest(), "hashing file: %w");
    return "sha256:" + digest;
}

}  // namespace tolvo::client
