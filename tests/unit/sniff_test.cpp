// Content sniffing by leading signatures.
#include <gtest/gtest.h>

#include <string>

#include "platform/sniff.h"

namespace tolvo {
namespace {

using namespace std::string_literals;

TEST(Sniff, Signatures) {
    struct Case {
        std::string data;
        const char* want;
    };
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
    for (const auto& c : cases) EXPECT_EQ(sniff::contentType(c.data), c.want) << testing::PrintToString(c.data);
}

}  // namespace
}  // namespace tolvo
