// multipart/form-data bodies built in memory, so an upload can be replayed
// byte for byte on every attempt.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::multipart {

// Where a writer gets its boundary; tests inject a fixed one.
using BoundarySource = std::function<std::string()>;

// 60 lower-case hexadecimal digits from 30 random bytes: long enough that it
// never occurs inside a document.
std::string randomBoundary();

// A form-data parameter value for use inside double quotes: '\' and '"' are
// backslash-escaped, CR and LF become "%0D" and "%0A". A line break would
// otherwise end the part header and let a file name add headers of its own.
std::string escapeParam(std::string_view value);

class Writer {
public:
    using Header = std::pair<std::string, std::string>;

    // An empty source means randomBoundary.
    explicit Writer(const BoundarySource& source = {});

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=<boundary>".
    std::string formDataContentType() const;

    // Room for n more bytes, so a large file part is appended without
    // reallocating.
    void reserve(std::size_t n) { body_.reserve(body_.size() + n); }

    // Starts a part with these headers, written in this order; write()
    // appends its content. Header values are written as given.
    void createPart(const std::vector<Header>& headers);
    // A file part: Content-Disposition `form-data; name="<field>";
    // filename="<filename>"` (both escaped), then Content-Type.
    void createFormFile(std::string_view field, std::string_view filename, std::string_view contentType);
    // A text field: a part with only Content-Disposition, and value as content.
    void writeField(std::string_view field, std::string_view value);
    // Appends to the current part's content.
    void write(std::string_view bytes) { body_.append(bytes); }

    // The body written so far (a part's header ends it right after
    // createPart), for a caller that streams the content itself.
    const std::string& bytes() const { return body_; }

    // Writes the closing boundary and hands over the whole body; the writer
    // is empty afterwards.
    std::string close();

private:
    std::string boundary_;
    std::string body_;
    bool anyPart_ = false;
};

}  // namespace tolvo::multipart
