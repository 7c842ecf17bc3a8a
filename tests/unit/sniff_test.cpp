// Content sniffing by leading signatures.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sniff.h"
#include "support.h"

namespace tolvo {
namespace {

using namespace std::string_literals;

// Each case feeds raw leading bytes to sniff::contentType and compares the whole returned string,
// charset suffix included.
TEST(Sniff, Signatures) {
    // Holds one input and the exact type string expected for it.
    struct Case {
        std::string data;
        const char* want;
    };
    // Every literal carries the s suffix so embedded NUL bytes stay in the std::string; a plain
    // char literal would stop at the first NUL and test a shorter input.
    const Case cases[] = {
        // Images.
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"GIF87a\x01\0"s, "image/gif"},
        {"GIF89a\x01\0"s, "image/gif"},
        {"RIFF\x1A\0\0\0WEBPVP8L"s, "image/webp"},
        {"RIFF\x1A\0\0\0WAVEfmt "s, "audio/wave"},
        {"BM\x36\0\0\0"s, "image/bmp"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        // A signature cut short is not that type.
        {"\x89PNG\r\n\x1A"s, "application/octet-stream"},
        {"\xFF\xD8"s, "text/plain; charset=utf-8"},
        // Text forms: HTML after white space, in any case, with a space or ">" after the tag.
        {" \t\r\n<html><body>"s, "text/html; charset=utf-8"},
        {"<!doctype html>"s, "text/html; charset=utf-8"},
        {"<P class=x>"s, "text/html; charset=utf-8"},
        {"<!-- note -->"s, "text/html; charset=utf-8"},
        {"<htmlx>"s, "text/plain; charset=utf-8"},
        {"<html"s, "text/plain; charset=utf-8"},
        {"\n<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
        {"%PDF-1.7\n"s, "application/pdf"},
        {" %PDF-1.7\n"s, "text/plain; charset=utf-8"},
        {"%!PS-Adobe-3.0"s, "application/postscript"},
        {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
        {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        // Archives and media.
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp41"s, "video/mp4"},
        {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  abcd"s, "application/octet-stream"},
        {"ID3\x04\0"s, "audio/mpeg"},
        {"OggS\0\x02"s, "application/ogg"},
        {"wOF2\0\1"s, "font/woff2"},
        // Text or binary.
        {""s, "text/plain; charset=utf-8"},
        {"name,value\r\n1,2\t\x1B[0m\f"s, "text/plain; charset=utf-8"},
        {"caf\xC3\xA9"s, "text/plain; charset=utf-8"},
        {"ab\0cd"s, "application/octet-stream"},
        {"ab\x1F"s, "application/octet-stream"},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "application/octet-stream"},
        // Only the first 512 bytes count.
        {std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"},
        {std::string(512, ' ') + "<html>"s, "text/plain; charset=utf-8"},
        {std::string(511, ' ') + "<p>"s, "text/plain; charset=utf-8"},
    };
    // PrintToString shows the data with escapes, so a failing binary case stays readable in the
    // message.
    for (const auto& c : cases) EXPECT_EQ(sniff::contentType(c.data), c.want) << testing::PrintToString(c.data);
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

using namespace std::string_literals;

// The archive with its end record made zip64: every field the 32-bit
// record cannot hold moved to the larger record and its locator.
std::string asZip64(const std::string& zip) {
    // Appends v as n bytes, lowest first; for example v = 44 with n = 8 adds 0x2C and then seven
    // zero bytes.
    auto le = [](std::string& out, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The input is taken to hold an end record; rfind finds the last one, which for an archive
    // without a comment is its final 22 bytes.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    // Reads n bytes starting at at as a little-endian number, the reverse of le: it starts from
    // the highest byte and shifts each lower one in, so the bytes 01 00 read as 1.
    auto field = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    // Offsets 10, 12 and 16 within the end record hold the total entry count, the central
    // directory's size and the central directory's offset.
    const std::uint64_t entries = field(end + 10, 2), size = field(end + 12, 4), offset = field(end + 16, 4);
    // The old end record is dropped and the zip64 record takes its place, so record is that
    // record's offset, which the locator below points back to.
    std::string out = zip.substr(0, end);
    const std::size_t record = out.size();
    out.append("PK\x06\x06", 4);
    // 44 is the zip64 record's size after its signature and this size field: 56 bytes in all,
    // minus 12.
    le(out, 44, 8);
    // The made-by and needed versions come first, then this disk and the directory's disk, both 0.
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, entries, 8);
    le(out, entries, 8);
    le(out, size, 8);
    le(out, offset, 8);
    // The locator gives the zip64 record's disk as 0, the record's offset, and one disk in total.
    out.append("PK\x06\x07", 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
    // The classic end record keeps its 22-byte shape but holds all-ones values in its counts, size
    // and offset, so a reader must take them from the zip64 record.
    out.append("PK\x05\x06", 4);
    le(out, 0, 4);
    le(out, 0xFFFF, 2);
    le(out, 0xFFFF, 2);
    le(out, 0xFFFFFFFF, 4);
    le(out, 0xFFFFFFFF, 4);
    // A comment length of 0 keeps the end record last in the archive.
    le(out, 0, 2);
    return out;
}

// The zip64 record is 56 bytes and the locator 20, so in the last case the final 42 bytes of the
// zip64 form are the locator and end record, joined straight after the original directory with
// those 56 bytes left out.
TEST(Sniff, WholeZipArchives) {
    const std::string zip = test::zipOf("<workbook/>", "xl/workbook.xml");
    std::string commented = zip;
    commented[commented.size() - 2] = 5;
    commented += "hello";
    std::string countTooHigh = zip;
    countTooHigh[countTooHigh.size() - 12] = 2;  // total entries
    countTooHigh[countTooHigh.size() - 14] = 2;  // entries on this disk
    std::string otherDisk = zip;
    otherDisk[otherDisk.size() - 18] = 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"whole", zip, std::nullopt},
        {"with a comment", commented, std::nullopt},
        {"zip64", asZip64(zip), std::nullopt},
        {"a signature and junk", "PK\x03\x04junk"s, "no end of central directory record"},
        {"cut short", zip.substr(0, zip.size() - 1), "no end of central directory record"},
        {"bytes after the end", zip + "x", "no end of central directory record"},
        {"bytes before the directory", zip.substr(0, 20) + "x" + zip.substr(20),
         "the central directory is not where the end record says"},
        {"more entries said than there are", countTooHigh,
         "the central directory holds fewer entries than the end record says"},
        {"a part of many", otherDisk, "part of a multi-part archive"},
        {"zip64 without its record", asZip64(zip).substr(0, zip.size() - 22) + asZip64(zip).substr(asZip64(zip).size() - 42),
         "no zip64 end of central directory record"},
    };
    // zipArchiveProblem returns nullopt for a whole archive and otherwise a text naming the
    // problem; the case name labels any failure.
    for (const auto& c : cases) EXPECT_EQ(sniff::zipArchiveProblem(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace tolvo
