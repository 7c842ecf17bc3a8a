/*
 * Classifies bytes in two independent ways. contentType looks only at the first 512 bytes and
 * tries, in order: HTML and XML starts after leading white space, the masked signature table, the
 * MP4 box rule and the RAR signatures. If none match, it falls back to text or binary by scanning
 * for control bytes. The first match wins, so table order decides between overlapping signatures.
 * zipArchiveProblem walks a zip archive backwards from its end record, through an optional zip64
 * record, to the central directory, and reports the first inconsistency in words.
 */
#include "platform/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvo::sniff {

namespace {

// Bytes past this are never looked at, so a binary byte at offset 600 still leaves the verdict
// text/plain.
constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The standard's "binary data byte": control characters other than the
// common text ones (TAB, LF, FF, CR, ESC).
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::size_t skipWhitespace(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
    return i;
}

// A byte pattern with a mask: data[i] & mask[i] must equal pattern[i].
struct Masked {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match exactly
    const char* type;
};

// A mask byte of zero lets any data byte through, but only where the pattern byte is zero too.
// Data shorter than the pattern never matches.
bool matches(std::string_view d, const Masked& m) {
    if (d.size() < m.pattern.size()) return false;
    for (std::size_t i = 0; i < m.pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(d[i]);
        if (!m.mask.empty()) b &= static_cast<unsigned char>(m.mask[i]);
        if (b != static_cast<unsigned char>(m.pattern[i])) return false;
    }
    return true;
}

using namespace std::string_view_literals;

// HTML start patterns: matched after leading white space, letters in any
// case, and only when a space or ">" follows.
constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv, "<B"sv,      "<BODY"sv, "<BR"sv, "<P"sv,
    "<!--"sv,
};

bool htmlStart(std::string_view d) {
    for (auto tag : kHTMLTags) {
        // A tag needs one more byte after it to test for ' ' or '>', so data no longer than the
        // tag is skipped. Only a to z are raised, so "<html>" matches "<HTML", and "<br>" fails
        // "<B" but matches "<BR".
        if (d.size() <= tag.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i) {
            char c = d[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == tag[i];
        }
        char after = d[tag.size()];
        if (same && (after == ' ' || after == '>')) return true;
    }
    return false;
}

// Exact signatures, in the standard's order: other text forms, images,
// audio and video, fonts, archives.
const std::array<Masked, 27> kSignatures = {{
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts.
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
}};

// RAR 4 and RAR 5 (the standard's table lists the older one only).
constexpr std::array kRAR = {"Rar!\x1A\x07\x00"sv, "Rar!\x1A\x07\x01\x00"sv};

std::uint32_t bigEndian32(std::string_view d, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// The standard's MP4 rule: an "ftyp" box whose major or a compatible brand
// begins with "mp4".
bool isMP4(std::string_view d) {
    // The box size must be a multiple of 4, at least 12 and within the sniffed bytes. With boxSize
    // 24, offsets 8, 16 and 20 are tested and 12 is skipped; "at + 3 <= boxSize" ends the walk
    // before 24.
    if (d.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(d, 0);
    if (boxSize > d.size() || boxSize % 4 != 0 || boxSize < 12) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        if (d.substr(at, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string contentType(std::string_view data) {
    std::string_view d = data.substr(0, kSniffLen);

    std::string_view text = d.substr(skipWhitespace(d));
    if (htmlStart(text)) return "text/html; charset=utf-8";
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

    // Only the HTML and XML tests skip white space. The signatures use d as is, so a leading space
    // keeps, for example, a PDF from being recognised.
    for (const auto& sig : kSignatures)
        if (matches(d, sig)) return sig.type;
    if (isMP4(d)) return "video/mp4";
    for (auto sig : kRAR)
        if (d.substr(0, sig.size()) == sig) return "application/x-rar-compressed";

    // Any control byte other than TAB, LF, FF, CR and ESC in the first 512 bytes makes the data
    // binary. Otherwise it is text, and empty data falls through every test to text as well.
    for (char c : d)
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

namespace {

// A little-endian field of n bytes at at; the caller checked the bounds.
std::uint64_t field(std::string_view b, std::size_t at, int n) {
    std::uint64_t v = 0;
    // Reads from the last byte down, so the bytes 0x34 0x12 give 0x1234.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

bool signatureAt(std::string_view b, std::uint64_t at, std::string_view sig) {
    // Compares at with the size before subtracting, so an offset read from a corrupt field near
    // 2^64 cannot wrap around and pass.
    return at <= b.size() && b.size() - at >= sig.size() && b.substr(static_cast<std::size_t>(at), sig.size()) == sig;
}

}  // namespace

std::optional<std::string> zipArchiveProblem(std::string_view b) {
    constexpr std::size_t kEndRecord = 22, kLocator = 20, kEnd64Record = 56, kEntry = 46;
    constexpr std::string_view kEndSig("PK\x05\x06", 4), kLocatorSig("PK\x06\x07", 4),
        kEnd64Sig("PK\x06\x06", 4), kEntrySig("PK\x01\x02", 4);
    // The record ends the archive but for its comment (at most 64 KiB): the
    // last one whose comment reaches exactly to the end.
    std::optional<std::size_t> end;
    if (b.size() >= kEndRecord) {
        // The comment is at most 0xFFFF bytes, so the record starts no earlier than size - 22 -
        // 0xFFFF. The scan runs from size - 22 down to that point inclusive. For 100 bytes it runs
        // from 78 to 0, and a record at 78 with an empty comment ends exactly at 100.
        const std::size_t lowest = b.size() - kEndRecord > 0xFFFF ? b.size() - kEndRecord - 0xFFFF : 0;
        for (std::size_t at = b.size() - kEndRecord + 1; at-- > lowest;) {
            if (signatureAt(b, at, kEndSig) && at + kEndRecord + field(b, at + 20, 2) == b.size()) {
                end = at;
                break;
            }
        }
    }
    if (!end) return "no end of central directory record";
    std::uint64_t disk = field(b, *end + 4, 2), directoryDisk = field(b, *end + 6, 2);
    std::uint64_t entriesHere = field(b, *end + 8, 2), entries = field(b, *end + 10, 2);
    std::uint64_t directorySize = field(b, *end + 12, 4), directoryOffset = field(b, *end + 16, 4);
    std::uint64_t directoryEnd = *end;
    // A field at its all-ones maximum means the real value is held in the zip64 record.
    if (entriesHere == 0xFFFF || entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        // zip64: the locator just before the record points to the larger record.
        if (*end < kLocator || !signatureAt(b, *end - kLocator, kLocatorSig)) return "no zip64 end record locator";
        const std::uint64_t at = field(b, *end - kLocator + 8, 8);
        // The zip64 record's size field counts the bytes after its first 12, so the record must
        // end exactly where the locator begins. The checks before that keep the subtractions from
        // wrapping.
        if (at > *end - kLocator || *end - kLocator - at < kEnd64Record || !signatureAt(b, at, kEnd64Sig) ||
            at + 12 + field(b, static_cast<std::size_t>(at) + 4, 8) != *end - kLocator)
            return "no zip64 end of central directory record";
        const auto z = static_cast<std::size_t>(at);
        disk = field(b, z + 16, 4);
        directoryDisk = field(b, z + 20, 4);
        entriesHere = field(b, z + 24, 8);
        entries = field(b, z + 32, 8);
        directorySize = field(b, z + 40, 8);
        directoryOffset = field(b, z + 48, 8);
        // The central directory must then end at the zip64 record, not at the classic one.
        directoryEnd = at;
    }
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries) return "part of a multi-part archive";
    if (directoryOffset > directoryEnd || directoryEnd - directoryOffset != directorySize)
        return "the central directory is not where the end record says";
    std::uint64_t at = directoryOffset;
    // Each entry is 46 fixed bytes plus its name, extra field and comment, whose lengths sit at
    // offsets 28, 30 and 32. at never passes directoryEnd, so the subtraction cannot wrap. A huge
    // claimed count stops at the first entry that does not fit.
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (directoryEnd - at < kEntry || !signatureAt(b, at, kEntrySig))
            return "the central directory holds fewer entries than the end record says";
        const auto e = static_cast<std::size_t>(at);
        at += kEntry + field(b, e + 28, 2) + field(b, e + 30, 2) + field(b, e + 32, 2);
        if (at > directoryEnd) return "a central directory entry runs past the directory";
    }
    if (at != directoryEnd) return "the central directory holds more than the end record says";
    return std::nullopt;
}

}  // namespace tolvo::sniff
