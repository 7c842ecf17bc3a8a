// The strict JSON scanner under both the reader (parseGeneric,
// objectMemberTexts) and the writer (raw values, checked as they are laid
// out again). Its messages are the other clients' syntax errors.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvo::json::detail {

// The other clients refuse documents nested deeper than this.
constexpr std::size_t kMaxDepth = 10000;

// The value of a hexadecimal digit, or -1.
int hexValue(char c);
void appendUtf8(std::string& out, char32_t r);
// How the other clients name an offending byte in their messages.
std::string quoteChar(unsigned char c);
// Whether a checked string literal (quotes included) holds well-formed
// UTF-8 only and pairs every surrogate escape.
bool wellFormedString(std::string_view lit);

// A sink that keeps nothing: the scan only checks the syntax.
struct NullSink {
    void begin(char) {}
    void element(bool) {}
    void key(std::string_view) {}
    void end(char, bool) {}
    void string(std::string_view) {}
    void number(std::string_view) {}
    void literal(std::string_view) {}
};

// A strict JSON scanner feeding a sink. It loops with an explicit stack, so
// nesting costs no native stack however deep the input goes.
template <class Sink>
class Scanner {
public:
    Scanner(std::string_view s, Sink& sink, std::size_t maxDepth = kMaxDepth)
        : s_(s), sink_(sink), maxDepth_(maxDepth) {}

    // Scans exactly one value with optional surrounding white space.
    bool run();
    const std::string& error() const { return error_; }
    // How far the scan has read: in a sink's callback, just past the token
    // it is told of (a container's bracket included).
    std::size_t offset() const { return pos_; }
    // Whether run failed on nesting deeper than maxDepth.
    bool tooDeep() const { return tooDeep_; }

private:
    bool atEnd() const { return pos_ >= s_.size(); }
    // Past the end, numbers and literals see a space, so an unfinished one
    // is reported the way the other clients report it.
    unsigned char charAt(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : ' '; }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    void skipSpace() {
        while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool unexpectedEnd() {
        error_ = "unexpected end of JSON input";
        return false;
    }
    bool invalidAt(std::size_t i, std::string_view context) {
        error_ = "invalid character " + quoteChar(charAt(i)) + " " + std::string(context);
        return false;
    }
    bool invalid(std::string_view context) { return atEnd() ? unexpectedEnd() : invalidAt(pos_, context); }

    bool key();
    bool string(std::string_view& lit);
    // Moves past string content that needs no check (no quote, backslash or
    // control character), sixteen bytes at a time where the processor
    // allows: most of a large document is inside strings, and this keeps
    // reading one at the speed of memory.
    void skipPlainStringBytes() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        while (pos_ + 16 <= s_.size()) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + pos_));
            // A byte at most 0x1F is its own maximum with 0x1F.
            __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            if (mask != 0) {
                pos_ += static_cast<std::size_t>(__builtin_ctz(mask));
                return;
            }
            pos_ += 16;
        }
#endif
    }
    bool number(std::string_view& lit);
    bool literal(std::string_view word);

    std::string_view s_;
    Sink& sink_;
    std::size_t maxDepth_;
    std::size_t pos_ = 0;
    std::string error_;
    bool tooDeep_ = false;
};

template <class Sink>
bool Scanner<Sink>::run() {
    std::vector<char> stack;  // open containers: '{' or '['
    for (;;) {
        // A value is expected here.
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        char c = s_[pos_];
        std::string_view lit;
        if (c == '{' || c == '[') {
            if (stack.size() >= maxDepth_) {
                tooDeep_ = true;
                error_ = "exceeded max depth";
                return false;
            }
            char close = c == '{' ? '}' : ']';
            ++pos_;
            sink_.begin(c);
            skipSpace();
            if (atEnd()) return unexpectedEnd();
            if (s_[pos_] == close) {
                ++pos_;
                sink_.end(close, true);
            } else {
                stack.push_back(c);
                sink_.element(true);
                if (c == '{' && !key()) return false;
                continue;
            }
        } else if (c == '"') {
            if (!string(lit)) return false;
            sink_.string(lit);
        } else if (c == '-' || isDigit(static_cast<unsigned char>(c))) {
            if (!number(lit)) return false;
            sink_.number(lit);
        } else if (c == 't' || c == 'f' || c == 'n') {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (!literal(word)) return false;
            sink_.literal(word);
        } else {
            return invalid("looking for beginning of value");
        }
        // A value is complete: close containers until the next one starts.
        for (;;) {
            skipSpace();
            if (stack.empty()) return atEnd() || invalid("after top-level value");
            if (atEnd()) return unexpectedEnd();
            char top = stack.back();
            char d = s_[pos_];
            if (d == ',') {
                ++pos_;
                sink_.element(false);
                if (top == '{' && !key()) return false;
                break;
            }
            if (d == (top == '{' ? '}' : ']')) {
                ++pos_;
                stack.pop_back();
                sink_.end(d, false);
                continue;
            }
            return invalid(top == '{' ? "after object key:value pair" : "after array element");
        }
    }
}

template <class Sink>
bool Scanner<Sink>::key() {
    skipSpace();
    if (atEnd() || s_[pos_] != '"') return invalid("looking for beginning of object key string");
    std::string_view lit;
    if (!string(lit)) return false;
    sink_.key(lit);
    skipSpace();
    if (atEnd() || s_[pos_] != ':') return invalid("after object key");
    ++pos_;
    return true;
}

template <class Sink>
bool Scanner<Sink>::string(std::string_view& lit) {
    std::size_t start = pos_++;
    for (;;) {
        skipPlainStringBytes();
        if (atEnd()) return unexpectedEnd();
        auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') break;
        if (c < 0x20) return invalid("in string literal");
        if (c == '\\') {
            // An escape cut short by the end reads as one ending in a space.
            auto e = charAt(++pos_);
            if (e == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (hexValue(static_cast<char>(charAt(++pos_))) < 0)
                        return invalidAt(pos_, "in \\u hexadecimal character escape");
            } else if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) {
                return invalidAt(pos_, "in string escape code");
            }
        }
        ++pos_;
    }
    ++pos_;
    lit = s_.substr(start, pos_ - start);
    // A sink may want string literals well formed (wellFormedString) rather
    // than have bad bytes replaced when they are decoded.
    if constexpr (requires { Sink::kStrictStrings; }) {
        if (Sink::kStrictStrings && !wellFormedString(lit)) {
            error_ = "invalid string";
            return false;
        }
    }
    return true;
}

template <class Sink>
bool Scanner<Sink>::number(std::string_view& lit) {
    std::size_t start = pos_;
    if (charAt(pos_) == '-') {
        ++pos_;
        if (!isDigit(charAt(pos_))) return invalidAt(pos_, "in numeric literal");
    }
    if (charAt(pos_) == '0') {
        ++pos_;
    } else {
        while (isDigit(charAt(pos_))) ++pos_;
    }
    if (charAt(pos_) == '.') {
        ++pos_;
        if (!isDigit(charAt(pos_))) return invalidAt(pos_, "after decimal point in numeric literal");
        while (isDigit(charAt(pos_))) ++pos_;
    }
    if (charAt(pos_) == 'e' || charAt(pos_) == 'E') {
        ++pos_;
        if (charAt(pos_) == '+' || charAt(pos_) == '-') ++pos_;
        if (!isDigit(charAt(pos_))) return invalidAt(pos_, "in exponent of numeric literal");
        while (isDigit(charAt(pos_))) ++pos_;
    }
    lit = s_.substr(start, pos_ - start);
    return true;
}

template <class Sink>
bool Scanner<Sink>::literal(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (charAt(pos_ + k) != static_cast<unsigned char>(word[k])) {
            return invalidAt(pos_ + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
        }
    }
    pos_ += word.size();
    return true;
}

}  // namespace tolvo::json::detail
