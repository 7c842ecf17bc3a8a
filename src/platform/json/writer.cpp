#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>

#include "platform/json/scanner.h"
#include "platform/text.h"

namespace tolvo::json {

namespace {

using detail::NullSink;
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

// escapeC1: code points U+0080 to U+009F, which JSON allows raw but a
// terminal may take as control sequences, are written as \u0080 to \u009f.
// The bytes a string holds as they are: printable ASCII but for the
// characters escaped.
constexpr auto kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
}();

void appendString(std::string& out, std::string_view s, bool escapeC1 = false) {
    // Most strings (keys, ids, hashes) need no escape: found in one tight loop.
    std::size_t plain = 0;
    while (plain < s.size() && kPlainBytes[static_cast<unsigned char>(s[plain])]) ++plain;
    out += '"';
    if (plain == s.size()) {
        out.append(s);
        out += '"';
        return;
    }
    std::size_t start = 0;  // first byte not yet copied
    auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
    for (std::size_t i = plain; i < s.size();) {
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
        if (n == 2 && escapeC1 && s[i] == '\xc2' && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            flush(i);
            appendEscapedByte(out, static_cast<unsigned char>(s[i + 1]));
            start = i + 2;
        } else if (n == 3 && isLineSeparator(s, i)) {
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

Error tooDeep() { return Error("json: nesting deeper than " + std::to_string(kMaxIndentDepth) + " levels"); }

}  // namespace

// ---------------------------------------------------------------- tokens

void Emitter::newline() {
    if (!indent_) return;
    // A line break and the indentation, copied in one piece at usual depths.
    static constexpr std::string_view kBreak =
        "\n                                                               ";
    if (2 * depth_ < kBreak.size()) {
        out_.append(kBreak.substr(0, 2 * depth_ + 1));
    } else {
        out_ += '\n';
        out_.append(2 * depth_, ' ');
    }
    if (hook_ != nullptr && out_.size() >= threshold_) hook_(hookContext_);
}

void Emitter::prefix() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    newline();
}

void Emitter::open(char c) {
    prefix();
    out_ += c;
    ++depth_;
    first_ = true;
}

void Emitter::close(char c) {
    --depth_;
    if (!first_) newline();
    out_ += c;
    first_ = false;
}

void Emitter::beginObject() { open('{'); }
void Emitter::endObject() { close('}'); }
void Emitter::beginArray() { open('['); }
void Emitter::endArray() { close(']'); }

void Emitter::key(std::string_view k) {
    prefix();
    appendString(out_, k, escapeC1_);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
}

void Emitter::string(std::string_view s) {
    prefix();
    appendString(out_, s, escapeC1_);
}

void Emitter::integer(std::int64_t i) {
    prefix();
    appendInteger(out_, i);
}

void Emitter::unsignedInteger(std::uint64_t u) {
    prefix();
    appendInteger(out_, u);
}

Status Emitter::number(double d) {
    prefix();
    return appendDouble(out_, d);
}

void Emitter::boolean(bool b) {
    prefix();
    out_ += b ? "true" : "false";
}

void Emitter::null() {
    prefix();
    out_ += "null";
}

// Raw text as the scanner reads it, laid out again by the emitter: string
// literals keep their escapes, numbers their digits.
struct RawLayout {
    Emitter& e;

    void begin(char c) { e.open(c); }
    void element(bool) {}
    void key(std::string_view lit) {
        e.prefix();
        appendRawString(e.out_, lit);
        e.out_ += e.indent_ ? ": " : ":";
        e.afterKey_ = true;
    }
    void end(char c, bool) { e.close(c); }
    void string(std::string_view lit) {
        e.prefix();
        appendRawString(e.out_, lit);
    }
    void number(std::string_view lit) {
        e.prefix();
        e.out_.append(lit);
    }
    void literal(std::string_view word) {
        e.prefix();
        e.out_.append(word);
    }
};

Status Emitter::raw(std::string_view text) {
    if (text.empty()) {
        null();
        return {};
    }
    // Compact text passes raw values through as deep as the reader takes them.
    const std::size_t limit = indent_ ? kMaxIndentDepth : detail::kMaxDepth;
    RawLayout layout{*this};
    Scanner<RawLayout> scanner(text, layout, depth_ < limit ? limit - depth_ : 0);
    if (!scanner.run()) {
        if (indent_ && scanner.tooDeep()) return fail(tooDeep());
        return fail("json: invalid raw value: " + scanner.error());
    }
    return {};
}

Status Emitter::rawValid(std::string_view text) {
    // White space, the HTML-sensitive characters and the first byte of the
    // line separators: text without any of them comes out unchanged.
    static constexpr auto kLaidOut = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : {' ', '\t', '\n', '\r', '<', '>', '&', '\xe2'}) t[c] = true;
        return t;
    }();
    if (indent_ || text.empty()) return raw(text);
    for (unsigned char c : text)
        if (kLaidOut[c]) return raw(text);
    prefix();
    out_.append(text);
    return {};
}

namespace {

// ---------------------------------------------------------------- documents

// Where a document goes: a string, or a stream to which the text is handed
// on in chunks as it is made, so that a large document (deep indentation
// grows with the square of the depth) never sits in memory whole.
struct Output {
    static constexpr std::size_t kChunk = std::size_t(64) << 10;

    std::string buf;
    std::ostream* stream = nullptr;
    bool failed = false;  // the stream refused a write; the rest is dropped
    int err = 0;

    static void spill(void* self) { static_cast<Output*>(self)->spill(); }
    void spill() {
        if (!stream) return;
        if (!failed) {
            errno = 0;
            stream->write(buf.data(), static_cast<std::streamsize>(buf.size()));
            if (!*stream) {
                failed = true;
                err = errno;
            }
        }
        buf.clear();
    }
};

// A value tree through the emitter.
class Writer {
public:
    Writer(Emitter& e, const Output& out) : o_(out), e_(e) {}

    // depth: the containers around v. The walk recurses, so value trees are
    // refused past kMaxIndentDepth in either layout.
    Status value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::Null: e_.null(); return {};
            case Value::Kind::Bool: e_.boolean(v.asBool()); return {};
            case Value::Kind::Int: e_.integer(v.asInt()); return {};
            case Value::Kind::Uint: e_.unsignedInteger(v.asUint()); return {};
            case Value::Kind::Number: return e_.number(v.asNumber());
            case Value::Kind::String: e_.string(v.asString()); return {};
            case Value::Kind::Raw: return e_.raw(v.asString());
            case Value::Kind::Array: {
                if (depth >= kMaxIndentDepth) return fail(tooDeep());
                e_.beginArray();
                for (const Value& item : v.items()) {
                    if (o_.failed) return {};
                    TRY(value(item, depth + 1));
                }
                e_.endArray();
                return {};
            }
            case Value::Kind::Record:
            case Value::Kind::Map: {
                if (depth >= kMaxIndentDepth) return fail(tooDeep());
                e_.beginObject();
                for (const auto& [key, member] : v.members()) {
                    if (o_.failed) return {};
                    e_.key(key);
                    TRY(value(member, depth + 1));
                }
                e_.endObject();
                return {};
            }
        }
        return {};
    }

private:
    const Output& o_;  // a failed stream ends the walk
    Emitter& e_;
};

// What writing v indented would fail on, found without writing anything: a
// NaN or an infinity, raw text that is not one JSON value, nesting too
// deep; in document order, so that the error is the one the writer would
// meet first. Far cheaper than writing: strings are not looked at.
Status writable(const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Value::Kind::Number: {
            const double d = v.asNumber();
            if (!std::isfinite(d)) {
                std::string unused;
                return appendDouble(unused, d);
            }
            return {};
        }
        case Value::Kind::Raw: {
            if (v.asString().empty()) return {};
            NullSink sink;
            Scanner<NullSink> scanner(v.asString(), sink, depth < kMaxIndentDepth ? kMaxIndentDepth - depth : 0);
            if (scanner.run()) return {};
            if (scanner.tooDeep()) return fail(tooDeep());
            return fail("json: invalid raw value: " + scanner.error());
        }
        case Value::Kind::Array:
            if (depth >= kMaxIndentDepth) return fail(tooDeep());
            for (const Value& item : v.items()) TRY(writable(item, depth + 1));
            return {};
        case Value::Kind::Record:
        case Value::Kind::Map:
            if (depth >= kMaxIndentDepth) return fail(tooDeep());
            for (const auto& m : v.members()) TRY(writable(m.second, depth + 1));
            return {};
        default:
            return {};
    }
}

}  // namespace

Result<std::string> jsonString(const Value& v) {
    Output o;
    Emitter e(o.buf);
    TRY(Writer(e, o).value(v, 0));
    o.buf += '\n';
    return std::move(o.buf);
}

Result<std::string> jsonCompactString(const Value& v) {
    Output o;
    Emitter e(o.buf, Emitter::Layout::Compact);
    TRY(Writer(e, o).value(v, 0));
    return std::move(o.buf);
}

namespace {

// One indented document from emit, then a newline, handed to out in chunks.
Status emitDocument(std::ostream& out, C1Controls c1, const std::function<void(Emitter&, const Output&)>& emit) {
    Output o;
    o.stream = &out;
    {
        Emitter e(o.buf, Emitter::Layout::Indented, c1);
        e.onLongLine(Output::kChunk, Output::spill, &o);
        emit(e, o);
    }
    o.buf += '\n';
    errno = 0;
    if (!o.failed) out.write(o.buf.data(), static_cast<std::streamsize>(o.buf.size()));
    // Flushed here so a failed write is reported by the command that made it.
    out.flush();
    if (o.failed || !out) {
        int err = o.failed ? o.err : errno;
        return fail(std::string("writing JSON output: ") + (err != 0 ? std::strerror(err) : "stream error"));
    }
    return {};
}

}  // namespace

Status jsonPrintTo(std::ostream& out, const Value& v, C1Controls c1) {
    // A first pass finds whether v can be written at all, so nothing is
    // written for a document that cannot be.
    TRY(writable(v, 0));
    return emitDocument(out, c1, [&](Emitter& e, const Output& o) { (void)Writer(e, o).value(v, 0); });
}

Status jsonEmitTo(std::ostream& out, const std::function<void(Emitter&)>& emit, C1Controls c1) {
    return emitDocument(out, c1, [&](Emitter& e, const Output&) { emit(e); });
}

}  // namespace tolvo::json
