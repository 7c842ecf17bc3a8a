#include "platform/json/writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "platform/json/scanner.h"
#include "platform/text.h"

namespace tolvo::json {

namespace {

using detail::Scanner;

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- strings

void appendEscapedByte(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
bool isLineSeparator(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '\xe2' && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9');
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;  // first byte not yet copied
    auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
                ++i;
                continue;
            }
            flush(i);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: appendEscapedByte(out, c);
            }
            start = ++i;
            continue;
        }
        std::size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (n == 3 && isLineSeparator(s, i)) {
            flush(i);
            out += "\\u202";
            out += kHex[s[i + 2] & 0xF];
            start = i + 3;
        }
        i += n;
    }
    flush(s.size());
    out += '"';
}

// A string literal from raw text, quotes included, already checked by the
// scanner: escapes stay as written, only the HTML-sensitive characters and
// the line separators are escaped.
void appendRawString(std::string& out, std::string_view lit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < lit.size(); ++i) {
        char c = lit[i];
        if (c == '<' || c == '>' || c == '&') {
            out.append(lit.substr(start, i - start));
            appendEscapedByte(out, static_cast<unsigned char>(c));
            start = i + 1;
        } else if (c == '\xe2' && isLineSeparator(lit, i)) {
            out.append(lit.substr(start, i - start));
            out += "\\u202";
            out += kHex[lit[i + 2] & 0xF];
            i += 2;
            start = i + 1;
        }
    }
    out.append(lit.substr(start));
}

// ---------------------------------------------------------------- numbers

Status appendDouble(std::string& out, double d) {
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    // The shortest round-trip digits, laid out by hand: the fixed form of
    // to_chars prints every digit of large values (…67168 rather than …67000).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e±XX
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exp = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
    if (sci[e + 1] == '-') exp = -exp;

    double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out.append(mantissa);
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exp));
        return {};
    }
    std::string digits(1, mantissa[0]);
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    int n = static_cast<int>(digits.size());
    if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp - n + 1), '0');
    } else if (exp >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return {};
}

template <class T>
void appendInteger(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Re-lays out raw text into the document being written.
struct RawSink {
    std::string& out;
    bool indent;
    std::size_t depth;

    void newline() {
        if (!indent) return;
        out += '\n';
        out.append(2 * depth, ' ');
    }
    void begin(char c) {
        out += c;
        ++depth;
    }
    void element(bool first) {
        if (!first) out += ',';
        newline();
    }
    void key(std::string_view lit) {
        appendRawString(out, lit);
        out += indent ? ": " : ":";
    }
    void end(char c, bool empty) {
        --depth;
        if (!empty) newline();
        out += c;
    }
    void string(std::string_view lit) { appendRawString(out, lit); }
    void number(std::string_view lit) { out.append(lit); }
    void literal(std::string_view word) { out.append(word); }
};

// ---------------------------------------------------------------- writer

class Writer {
public:
    Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

    Status value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::Null: out_ += "null"; return {};
            case Value::Kind::Bool: out_ += v.asBool() ? "true" : "false"; return {};
            case Value::Kind::Int: appendInteger(out_, v.asInt()); return {};
            case Value::Kind::Uint: appendInteger(out_, v.asUint()); return {};
            case Value::Kind::Number: return appendDouble(out_, v.asNumber());
            case Value::Kind::String: appendString(out_, v.asString()); return {};
            case Value::Kind::Raw: return raw(v.asString(), depth);
            case Value::Kind::Array: {
                if (v.items().empty()) {
                    out_ += "[]";
                    return {};
                }
                out_ += '[';
                bool first = true;
                for (const Value& item : v.items()) {
                    if (!first) out_ += ',';
                    first = false;
                    newline(depth + 1);
                    TRY(value(item, depth + 1));
                }
                newline(depth);
                out_ += ']';
                return {};
            }
            case Value::Kind::Record:
            case Value::Kind::Map: {
                if (v.members().empty()) {
                    out_ += "{}";
                    return {};
                }
                out_ += '{';
                bool first = true;
                for (const auto& [key, member] : v.members()) {
                    if (!first) out_ += ',';
                    first = false;
                    newline(depth + 1);
                    appendString(out_, key);
                    out_ += indent_ ? ": " : ":";
                    TRY(value(member, depth + 1));
                }
                newline(depth);
                out_ += '}';
                return {};
            }
        }
        return {};
    }

private:
    void newline(std::size_t depth) {
        if (!indent_) return;
        out_ += '\n';
        out_.append(2 * depth, ' ');
    }

    Status raw(std::string_view text, std::size_t depth) {
        if (text.empty()) {
            out_ += "null";
            return {};
        }
        RawSink sink{out_, indent_, depth};
        Scanner<RawSink> scanner(text, sink);
        if (!scanner.run()) return fail("json: invalid raw value: " + scanner.error());
        return {};
    }

    std::string& out_;
    bool indent_;
};

}  // namespace

Result<std::string> jsonString(const Value& v) {
    std::string out;
    TRY(Writer(out, true).value(v, 0));
    out += '\n';
    return out;
}

Result<std::string> jsonCompactString(const Value& v) {
    std::string out;
    TRY(Writer(out, false).value(v, 0));
    return out;
}

Status jsonPrintTo(std::ostream& out, const Value& v) {
    TRY_ASSIGN(std::string text, jsonString(v));
    errno = 0;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed here so a failed write is reported by the command that made it.
    out.flush();
    if (!out) {
        int err = errno;
        return fail(std::string("writing JSON output: ") + (err != 0 ? std::strerror(err) : "stream error"));
    }
    return {};
}

}  // namespace tolvo::json
