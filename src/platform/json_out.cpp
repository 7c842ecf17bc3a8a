/*
 * Builds JSON Value trees and turns them into text, and reads text back into them. A Value holds a
 * kind tag plus the field for that kind: scalars, text, items, or a member list that a Record
 * keeps in insertion order and a Map keeps sorted by key. Writer walks a Value recursively,
 * escaping strings for HTML and JavaScript and printing doubles in their shortest form. Raw values
 * are re-laid out by running the Scanner with a RawSink. The Scanner is a strict, stack-based
 * parser that reports each token to a sink in document order: GenericSink builds a Value for
 * parseGeneric, and NoSink only validates before objectMemberTexts slices an object into member
 * texts.
 */
#include "platform/json_out.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace tolvo::json {

// ---------------------------------------------------------------- Value

Value Value::array(std::initializer_list<Value> items) {
    Value a(Kind::Array);
    a.items_.assign(items);
    return a;
}

// The text is not checked here: Writer::raw scans it only when the value is written, and it writes
// empty text as null.
Value Value::raw(std::string text) {
    Value r(Kind::Raw);
    r.text_ = std::move(text);
    return r;
}

namespace {

// Comparator for lower_bound over a Map's members, which set keeps sorted by key; comparing views
// avoids copying keys.
bool keyLess(const Value::Member& m, std::string_view key) { return std::string_view(m.first) < key; }

// Thrown for calls that do not fit the value's kind, such as set on an array, which is a
// programming error rather than bad input.
[[noreturn]] void misuse(const char* what) {
    throw std::logic_error(std::string("json::Value: ") + what);
}

}  // namespace

// A Null value becomes a Record on its first set, so a default-constructed Value can grow into an
// object. A Map keeps its members sorted: an equal key is overwritten in place, otherwise the
// member is inserted at the lower_bound position. A Record searches linearly, replaces a match
// where it stands and otherwise appends, so key order is first-insertion order. Every other kind
// throws.
Value& Value::set(std::string key, Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    if (kind_ == Kind::Map) {
        // key is still intact here and is only moved from in the emplace below, after the
        // comparison.
        auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), keyLess);
        if (it != members_.end() && it->first == key)
            it->second = std::move(v);
        else
            members_.emplace(it, std::move(key), std::move(v));
    } else if (kind_ == Kind::Record) {
        if (Value* old = find(key))
            *old = std::move(v);
        else
            members_.emplace_back(std::move(key), std::move(v));
    } else {
        misuse("set on a value that is not a record or map");
    }
    return *this;
}

// Null turns into a Record even when nothing is stored, so setIfNotEmpty("n", 0) on a default
// Value leaves an empty record that writes as {} rather than null. Values that isEmpty calls empty
// are skipped, but a non-container still throws as it would from set.
Value& Value::setIfNotEmpty(std::string key, Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Record;
    if (!v.isEmpty()) set(std::move(key), std::move(v));
    else if (kind_ != Kind::Record && kind_ != Kind::Map) misuse("set on a value that is not a record or map");
    return *this;
}

// Null becomes an Array on the first push, mirroring set's promotion to Record.
Value& Value::push(Value v) & {
    if (kind_ == Kind::Null) kind_ = Kind::Array;
    if (kind_ != Kind::Array) misuse("push on a value that is not an array");
    items_.push_back(std::move(v));
    return *this;
}

// Forwards to the const overload. Casting the const away is sound because *this is non-const here.
Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Maps use binary search over their sorted members; Records scan in order and return the first
// match. Every other kind, including Null, has no members and yields nullptr.
const Value* Value::find(std::string_view key) const {
    if (kind_ == Kind::Map) {
        auto it = std::lower_bound(members_.begin(), members_.end(), key, keyLess);
        if (it != members_.end() && it->first == key) return &it->second;
    } else if (kind_ == Kind::Record) {
        for (const auto& m : members_)
            if (m.first == key) return &m.second;
    }
    return nullptr;
}

// Goes through find, so it follows the same Map and Record search rules and returns false for any
// other kind.
bool Value::erase(std::string_view key) {
    const Value* v = find(key);
    if (!v) return false;
    // Members are pairs, so the value's address locates its member.
    auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return &m.second == v; });
    members_.erase(it);
    return true;
}

// Each kind's zero-like value counts as empty: false, 0, 0.0 (including -0.0, since it compares
// equal to 0), empty text, no items or no members.
bool Value::isEmpty() const {
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return !b_;
        case Kind::Int: return i_ == 0;
        case Kind::Uint: return u_ == 0;
        case Kind::Number: return d_ == 0;
        case Kind::String:
        case Kind::Raw: return text_.empty();
        case Kind::Array: return items_.empty();
        case Kind::Record:
        case Kind::Map: return members_.empty();
    }
    return false;
}

// Kinds must match exactly, so Int 1, Uint 1 and Number 1.0 all differ, and a Record never equals
// a Map with the same members. Members and items are compared in order, so two Records holding the
// same keys in different orders are unequal.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.b_ == b.b_;
        case Value::Kind::Int: return a.i_ == b.i_;
        case Value::Kind::Uint: return a.u_ == b.u_;
        // signbit keeps 0.0 and -0.0 apart, which == alone would not. NaN never equals itself.
        case Value::Kind::Number: return a.d_ == b.d_ && std::signbit(a.d_) == std::signbit(b.d_);
        case Value::Kind::String:
        case Value::Kind::Raw: return a.text_ == b.text_;
        case Value::Kind::Array: return a.items_ == b.items_;
        case Value::Kind::Record:
        case Value::Kind::Map: return a.members_ == b.members_;
    }
    return false;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
// The other clients refuse documents nested deeper than this.
constexpr std::size_t kMaxDepth = 10000;

// ---------------------------------------------------------------- strings

void appendEscapedByte(std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
bool isLineSeparator(std::string_view s, std::size_t i) {
    // The i + 2 bound keeps the three-byte lookahead inside s when a lead byte sits near the end.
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
    // The literal has already been validated by the scanner, so its escapes and bytes are kept
    // exactly as written and only the HTML characters and line separators are rewritten.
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
            // Together with the loop's ++i this steps past all three bytes of the separator.
            i += 2;
            start = i + 1;
        }
    }
    out.append(lit.substr(start));
}

// Picks the 1-4 byte UTF-8 form by code point range, e.g. U+00E9 becomes C3 A9: 0xC0 | (0xE9 >> 6)
// and 0x80 | (0xE9 & 0x3F).
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Accepts both cases of hex digit and returns -1 for anything else, which both hex4 and the
// scanner test for.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
    // Returns -1 for a truncated escape rather than reading past the end of s.
    if (i + 4 > s.size()) return -1;
    long r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        r = r * 16 + h;
    }
    return r;
}

// Decodes a checked string literal (quotes included). Invalid UTF-8 bytes and
// unpaired surrogate escapes become U+FFFD, as the other clients read them.
std::string unquote(std::string_view lit) {
    std::string_view s = lit.substr(1, lit.size() - 2);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            char e = s[i + 1];
            i += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // hex4 cannot return -1 here, because the scanner already checked all four
                    // digits.
                    auto r = static_cast<char32_t>(hex4(s, i));
                    i += 4;
                    if (r >= 0xD800 && r <= 0xDFFF) {
                        long lo = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? hex4(s, i + 2) : -1;
                        if (r <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
                            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                            i += 6;
                        } else {
                            r = 0xFFFD;
                        }
                    }
                    appendUtf8(out, r);
                    break;
                }
                // After validation the only escapes left stand for themselves.
                default: out += e;  // " \ /
            }
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            // The UTF-8 encoding of U+FFFD, written once for each bad byte.
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// ---------------------------------------------------------------- numbers

Status appendDouble(std::string& out, double d) {
    // NaN and infinities have no JSON spelling, so they fail rather than writing invalid text.
    if (std::isnan(d)) return fail("json: unsupported value: NaN");
    if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    // The shortest round-trip digits, laid out by hand: the fixed form of
    // to_chars prints every digit of large values (…67168 rather than …67000).
    char buf[64];
    // Scientific to_chars gives the shortest digits that round-trip, e.g. "1.2345e+02" for 123.45.
    // The digits and exponent are then re-laid out below.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e±XX
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    int exp = 0;
    // The exponent digits start after its sign character; the sign itself is applied on the next
    // line.
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
    if (sci[e + 1] == '-') exp = -exp;

    double a = std::fabs(d);
    // Magnitudes below 1e-6 or at least 1e21 keep exponent form, with the exponent's leading zeros
    // dropped, e.g. 1.5e-07 is written as 1.5e-7 and 1e21 as 1e+21. Zero is written in fixed form,
    // as "0", or as "-0" for -0.0.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        out.append(mantissa);
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exp));
        return {};
    }
    // Drops the decimal point: "1.2345" becomes "12345", with n = 5 digits.
    std::string digits(1, mantissa[0]);
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    int n = static_cast<int>(digits.size());
    // Three layouts follow. 1.5e20 pads "15" with 19 zeros. 123.45 (exp 2) splits into "123" and
    // "45". 0.00123 (exp -3) becomes "0." plus two zeros and "123".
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

// 24 bytes holds any 64-bit integer, whose longest form is 20 characters.
template <class T>
void appendInteger(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Whether a checked number literal that does not fit a double is too large
// (rather than too small): the power of ten of its leading digit.
bool overflows(std::string_view lit) {
    // Called only after from_chars reports out of range. It estimates the decimal magnitude as the
    // count of integer digits, or minus the count of zeros after the point when the integer part
    // is "0", then adds the exponent. For example, 1e400 gives 1 + 400 > 0 and overflows, while
    // 1e-400 gives 1 - 400 and underflows. 0.0001e-320 gives -3 - 320 and also underflows.
    if (lit.front() == '-') lit.remove_prefix(1);
    std::size_t intEnd = lit.find_first_of(".eE");
    std::string_view intPart = lit.substr(0, intEnd);
    std::string_view frac, expPart;
    if (intEnd != std::string_view::npos) {
        std::string_view rest = lit.substr(intEnd);
        if (rest.front() == '.') {
            std::size_t fe = rest.find_first_of("eE");
            frac = rest.substr(1, fe == std::string_view::npos ? std::string_view::npos : fe - 1);
            rest = fe == std::string_view::npos ? std::string_view() : rest.substr(fe);
        }
        if (!rest.empty()) expPart = rest.substr(1);
    }
    long long exp = 0;
    bool negExp = !expPart.empty() && expPart.front() == '-';
    for (char c : expPart)
        if (c >= '0' && c <= '9') exp = std::min(exp * 10 + (c - '0'), 1'000'000'000LL);
    if (negExp) exp = -exp;
    long long mag;
    if (intPart != "0") {
        mag = static_cast<long long>(intPart.size());
    } else {
        std::size_t nz = frac.find_first_not_of('0');
        if (nz == std::string_view::npos) return false;
        mag = -static_cast<long long>(nz);
    }
    return mag + exp > 0;
}

// ---------------------------------------------------------------- scanner

// How the other clients name an offending byte in their messages.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s = "'";
    switch (c) {
        case '\\': s += "\\\\"; break;
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0xA1 || c == 0xAD) {  // the byte read as a code point, not printable
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else {
                appendUtf8(s, c);
            }
    }
    return s + "'";
}

// A strict JSON scanner feeding a sink. It loops with an explicit stack, so
// nesting costs no native stack however deep the input goes.
template <class Sink>
class Scanner {
public:
    // Only a view of s and a reference to sink are kept, so both must outlive run(). A Sink
    // provides begin, element, key, end, string, number and literal, and receives the undecoded
    // literal text for strings and numbers.
    Scanner(std::string_view s, Sink& sink) : s_(s), sink_(sink) {}

    // Scans exactly one value with optional surrounding white space.
    bool run();
    // Holds the message of the first failure; it stays empty after a successful run.
    const std::string& error() const { return error_; }

private:
    bool atEnd() const { return pos_ >= s_.size(); }
    // Past the end, numbers and literals see a space, so an unfinished one
    // is reported the way the other clients report it.
    unsigned char charAt(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : ' '; }
    static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    void skipSpace() {
        while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    // Returns false so each failure site can be written as return unexpectedEnd().
    bool unexpectedEnd() {
        error_ = "unexpected end of JSON input";
        return false;
    }
    // Yields messages such as: invalid character '}' looking for beginning of value.
    bool invalidAt(std::size_t i, std::string_view context) {
        error_ = "invalid character " + quoteChar(charAt(i)) + " " + std::string(context);
        return false;
    }
    // At the end of input the missing character is reported as an unexpected end instead.
    bool invalid(std::string_view context) { return atEnd() ? unexpectedEnd() : invalidAt(pos_, context); }

    bool key();
    bool string(std::string_view& lit);
    bool number(std::string_view& lit);
    bool literal(std::string_view word);

    std::string_view s_;
    Sink& sink_;
    // Index of the next unread byte; every scanning helper advances it past what it accepted.
    std::size_t pos_ = 0;
    std::string error_;
};

// The outer loop expects a value; once a value is complete, the inner loop consumes commas and
// closing brackets. The sink sees begin(c) for each opener. An empty container is followed
// directly by end(close, true) and is never pushed. Otherwise element(true) comes first,
// element(false) follows each comma, and end(close, false) comes at the closer. For objects, key()
// runs after each element call and consumes the colon, so the top of the loop always starts at a
// value.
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
            // Opening a container while 10000 non-empty ones are already open fails before the
            // sink hears of it.
            if (stack.size() >= kMaxDepth) {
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
            // At top level only trailing white space may follow, so "1 2" fails with invalid
            // character '2' after top-level value.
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
            // Anything but a comma or the matching closer ends the scan, e.g. "[1}" fails after
            // array element.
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
    // Only checks the literal and does not decode it: raw bytes below 0x20 are rejected, escapes
    // must be valid, and bytes at or above 0x80 pass unchecked. lit covers both quotes.
    std::size_t start = pos_++;
    for (;;) {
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
    return true;
}

template <class Sink>
bool Scanner<Sink>::number(std::string_view& lit) {
    // Follows JSON's number grammar: an optional minus, then either a single 0 or a run of digits,
    // then an optional fraction and exponent that must each contain a digit. "01" scans only "0",
    // so the 1 is reported by run as coming after the value. The text is passed on unconverted.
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
    // run already matched the first letter, so the comparison starts at the second. "nul" at the
    // end fails on the padding space with: invalid character ' ' in literal null (expecting 'l').
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (charAt(pos_ + k) != static_cast<unsigned char>(word[k])) {
            return invalidAt(pos_ + k, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
        }
    }
    pos_ += word.size();
    return true;
}

// Re-lays out raw text into the document being written.
struct RawSink {
    std::string& out;
    bool indent;
    // Starts at the Writer's depth, so nested raw text lines up with the surrounding output at two
    // spaces per level.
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
    // Depth drops before the newline so the closer sits at the parent's indentation; an empty
    // container gets no newline, giving {} and [].
    void end(char c, bool empty) {
        --depth;
        if (!empty) newline();
        out += c;
    }
    void string(std::string_view lit) { appendRawString(out, lit); }
    // Numbers and literals are copied verbatim, so a raw value keeps its original number spelling,
    // e.g. 1.50e3 stays 1.50e3.
    void number(std::string_view lit) { out.append(lit); }
    void literal(std::string_view word) { out.append(word); }
};

// Builds a generic Value: numbers as doubles, objects as maps.
struct GenericSink {
    Value root;
    // Each pointer stays valid because a container gains children only while it is innermost, so
    // its own parent's storage does not grow until it is closed.
    std::vector<Value*> open;  // containers being filled, innermost last
    std::string pendingKey;
    std::string rangeError;    // the first number that does not fit a double

    // Stores the value as root, appends it to an open array, or sets it under the last key. It
    // returns where the value now lives so begin can track the container.
    Value* place(Value v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* parent = open.back();
        if (parent->kind() == Value::Kind::Array) {
            parent->push(std::move(v));
            return &parent->items().back();
        }
        // The parent is always a Map here, so a repeated key overwrites the earlier value and the
        // last one wins.
        parent->set(pendingKey, std::move(v));
        return parent->find(pendingKey);
    }
    // Objects become Maps, so parsed keys come out sorted and duplicates collapse.
    void begin(char c) { open.push_back(place(c == '{' ? Value::map() : Value::array())); }
    void element(bool) {}
    void key(std::string_view lit) { pendingKey = unquote(lit); }
    void end(char, bool) { open.pop_back(); }
    void string(std::string_view lit) { place(unquote(lit)); }
    void literal(std::string_view word) {
        if (word == "null")
            place(Value());
        else
            place(word == "true");
    }
    // The scanner has already validated the literal, so only range can fail. Too large records the
    // first such number and stores 0, and the scan continues; parseGeneric then fails with that
    // message. Too small becomes a zero of the literal's sign, e.g. -1e-400 gives -0.0.
    void number(std::string_view lit) {
        double d = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(lit)) {
                if (rangeError.empty())
                    rangeError = "json: number " + std::string(lit) + " is out of range for a double";
                d = 0;
            } else {
                d = lit.front() == '-' ? -0.0 : 0.0;
            }
        }
        place(d);
    }
};

// ---------------------------------------------------------------- writer

class Writer {
public:
    // Appends to a caller-owned string. depth counts nesting, and in indent mode newline writes
    // two spaces per level.
    Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

    // Empty containers are written as [] or {} on one line. With indent, each element goes on its
    // own line one level deeper and the closer returns to depth. Members follow their stored
    // order: insertion order for Records, sorted for Maps. TRY returns the first error, leaving
    // partial text in out_ that the public callers discard.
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

    // Empty raw text is written as null. Otherwise the text is validated and re-indented in one
    // pass at the current depth, and a syntax error fails the whole write with the scanner's
    // message.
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

// ---------------------------------------------------------------- generic trees

std::string base64(const std::vector<std::uint8_t>& bytes) {
    // Each 3 bytes become 4 characters. One leftover byte gives 2 characters plus "==", and two
    // give 3 plus "=", e.g. the single byte 0x4D gives "TQ==".
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Integers become doubles, matching parseGeneric's numbers-as-doubles, so magnitudes beyond 2^53
// are rounded. Objects become Maps and are written sorted by key whatever order the source kept.
template <class J>
Value genericOf(const J& j) {
    using T = nlohmann::detail::value_t;
    switch (j.type()) {
        case T::null:
        case T::discarded: return Value();
        case T::boolean: return j.template get<bool>();
        case T::number_integer: return static_cast<double>(j.template get<std::int64_t>());
        case T::number_unsigned: return static_cast<double>(j.template get<std::uint64_t>());
        case T::number_float: return j.template get<double>();
        case T::string: return j.template get_ref<const std::string&>();
        case T::binary: return base64(j.get_binary());  // bytes travel as base64 text
        case T::array: {
            Value a = Value::array();
            a.items().reserve(j.size());
            for (const auto& e : j) a.push(genericOf(e));
            return a;
        }
        case T::object: {
            Value m = Value::map();
            for (const auto& [k, e] : j.items()) m.set(k, genericOf(e));
            return m;
        }
    }
    return Value();
}

}  // namespace

Value fromGeneric(const nlohmann::json& doc) { return genericOf(doc); }
Value fromGeneric(const nlohmann::ordered_json& doc) { return genericOf(doc); }

// Syntax errors take precedence: a range error is reported only when the whole text scanned
// cleanly. Empty text fails with unexpected end of JSON input.
Result<Value> parseGeneric(std::string_view text) {
    GenericSink sink;
    Scanner<GenericSink> scanner(text, sink);
    if (!scanner.run()) return fail(scanner.error());
    if (!sink.rangeError.empty()) return fail(sink.rangeError);
    return std::move(sink.root);
}

namespace {

// Validation only.
struct NoSink {
    void begin(char) {}
    void element(bool) {}
    void key(std::string_view) {}
    void end(char, bool) {}
    void string(std::string_view) {}
    void number(std::string_view) {}
    void literal(std::string_view) {}
};

// Past a string literal starting at s[i] (the opening quote).
std::size_t skipString(std::string_view s, std::size_t i) {
    // Expects a literal that has already been validated. A backslash skips the following
    // character, so an escaped quote does not end the string.
    for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    return i + 1;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Validates the whole text first, then walks only the top-level object. It returns each key
// decoded with its value's text copied verbatim. A top-level null yields an empty list, and other
// kinds fail with a message naming the kind. Duplicate keys are kept as separate entries in
// document order.
Result<std::vector<std::pair<std::string, std::string>>> objectMemberTexts(std::string_view json) {
    NoSink sink;
    Scanner<NoSink> scanner(json, sink);
    if (!scanner.run()) return fail(scanner.error());

    // The text is known to be valid from here on, so the walk need not check.
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < json.size() && isJSONSpace(json[i])) ++i;
    };
    skipSpace();
    // After validation the first non-space byte alone identifies the value's kind.
    switch (json[i]) {
        case '{': break;
        case 'n': return members;
        case '[': return fail("json: cannot read an array as an object");
        case '"': return fail("json: cannot read a string as an object");
        case 't':
        case 'f': return fail("json: cannot read a bool as an object");
        default: return fail("json: cannot read a number as an object");
    }
    ++i;
    for (;;) {
        skipSpace();
        if (json[i] == '}') break;
        std::size_t keyEnd = skipString(json, i);
        std::string key = unquote(json.substr(i, keyEnd - i));
        i = keyEnd;
        skipSpace();
        ++i;  // ':'
        skipSpace();
        std::size_t start = i;
        if (json[i] == '"') {
            i = skipString(json, i);
        } else if (json[i] == '{' || json[i] == '[') {
            // Counts brackets while skipping whole strings, so brackets inside strings do not
            // change the depth. The loop stops just past the matching closer.
            int depth = 0;
            do {
                char c = json[i];
                if (c == '"') {
                    i = skipString(json, i);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') --depth;
                ++i;
            } while (depth > 0);
        } else {
            while (i < json.size() && !isJSONSpace(json[i]) && json[i] != ',' && json[i] != '}') ++i;
        }
        members.emplace_back(std::move(key), std::string(json.substr(start, i - start)));
        skipSpace();
        // Consumes the separator so the next iteration starts at a key or at the closing brace.
        if (json[i] == ',') ++i;
    }
    return members;
}

// Indented two spaces per level and ended with a newline.
Result<std::string> jsonString(const Value& v) {
    std::string out;
    TRY(Writer(out, true).value(v, 0));
    out += '\n';
    return out;
}

// No white space at all and no trailing newline.
Result<std::string> jsonCompactString(const Value& v) {
    std::string out;
    TRY(Writer(out, false).value(v, 0));
    return out;
}

Status jsonPrintTo(std::ostream& out, const Value& v) {
    TRY_ASSIGN(std::string text, jsonString(v));
    // Cleared so that a nonzero errno after a failed write can be reported; a stream that fails
    // without setting errno is reported as stream error.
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
