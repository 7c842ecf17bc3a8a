/*
 * Builds multipart/form-data bodies in one string: each part starts with a delimiter line and its
 * headers, its content is appended raw, and close adds the closing delimiter and hands the string
 * over.
 */
#include "platform/multipart.h"

#include <random>

namespace tolvo::multipart {

std::string randomBoundary() {
    static const char* hex = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    out.reserve(60);
    for (int i = 0; i < 30; ++i) {
        // Only the low eight bits of each draw are used, giving two hex digits per byte: 30 draws
        // fill the 60 reserved characters.
        auto b = static_cast<unsigned>(rd()) & 0xff;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string escapeParam(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        // Line breaks are percent-encoded, not backslash-escaped, so no raw CR or LF reaches the
        // header.
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

Writer::Writer(const BoundarySource& source) : boundary_(source ? source() : randomBoundary()) {}

std::string Writer::formDataContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void Writer::createPart(const std::vector<Header>& headers) {
    // Every part after the first starts on a fresh line: the CRLF before a
    // delimiter belongs to the delimiter, not to the previous content.
    if (anyPart_) body_ += "\r\n";
    anyPart_ = true;
    body_ += "--";
    body_ += boundary_;
    body_ += "\r\n";
    for (const auto& [name, value] : headers) {
        body_ += name;
        body_ += ": ";
        body_ += value;
        body_ += "\r\n";
    }
    body_ += "\r\n";
}

void Writer::createFormFile(std::string_view field, std::string_view filename, std::string_view contentType) {
    createPart({
        {"Content-Disposition",
         "form-data; name=\"" + escapeParam(field) + "\"; filename=\"" + escapeParam(filename) + "\""},
        {"Content-Type", std::string(contentType)},
    });
}

void Writer::writeField(std::string_view field, std::string_view value) {
    createPart({{"Content-Disposition", "form-data; name=\"" + escapeParam(field) + "\""}});
    write(value);
}

std::string Writer::close() {
    // With no part written, the body is just "--<boundary>--\r\n".
    if (anyPart_) body_ += "\r\n";
    body_ += "--";
    body_ += boundary_;
    body_ += "--\r\n";
    // Reset so the same writer, with the same boundary, can build a new body.
    anyPart_ = false;
    std::string out = std::move(body_);
    // A moved-from std::string is valid but unspecified, so clear makes the writer empty for sure.
    body_.clear();
    return out;
}

}  // namespace tolvo::multipart
