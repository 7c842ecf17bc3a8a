/*
 * Reads JSON text in several ways on top of detail::Scanner, which walks the text and calls a
 * sink's begin, key, string, number, literal, element and end. GenericSink builds a Value tree,
 * MemberTextSink keeps the top-level object's members as views of the text, and arrayItemTexts
 * uses a NullSink only to have the text checked before walking it itself. When parseDocument
 * fails, DocumentErrors reads the text again to word the first error in its fixed style.
 * MemberReader then takes typed fields from a Value, treating null as absent and wording
 * mismatches through its message format.
 */
#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/json/scanner.h"
#include "platform/text.h"

namespace tolvo::json {

namespace {

using detail::appendUtf8;
using detail::NullSink;
using detail::hexValue;
using detail::Scanner;

// Four hex digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
    // The result is 0..0xFFFF, or -1 when fewer than four bytes remain or one is not a hex digit.
    if (i + 4 > s.size()) return -1;
    long r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        r = r * 16 + h;
    }
    return r;
}


// Whether a checked number literal that does not fit a double is too large
// (rather than too small): the power of ten of its leading digit.
bool overflows(std::string_view lit) {
    // Only called on a literal the scanner accepted. The sign does not change whether the
    // magnitude is too large or too small.
    if (lit.front() == '-') lit.remove_prefix(1);
    std::size_t intEnd = lit.find_first_of(".eE");
    std::string_view intPart = lit.substr(0, intEnd);
    std::string_view frac, expPart;
    if (intEnd != std::string_view::npos) {
        std::string_view rest = lit.substr(intEnd);
        // frac is the digits between '.' and the exponent (or the end); rest keeps only the
        // exponent part.
        if (rest.front() == '.') {
            std::size_t fe = rest.find_first_of("eE");
            frac = rest.substr(1, fe == std::string_view::npos ? std::string_view::npos : fe - 1);
            rest = fe == std::string_view::npos ? std::string_view() : rest.substr(fe);
        }
        // Drops the 'e' or 'E'; a sign that remains is skipped by the digit loop below, after
        // negExp has noted it.
        if (!rest.empty()) expPart = rest.substr(1);
    }
    long long exp = 0;
    bool negExp = !expPart.empty() && expPart.front() == '-';
    for (char c : expPart)
        if (c >= '0' && c <= '9') exp = std::min(exp * 10 + (c - '0'), 1'000'000'000LL);
    if (negExp) exp = -exp;
    long long mag;
    // mag is the power of ten of the leading digit, plus one: "123" gives 3, and "0.001" gives -2
    // (two zeros after the point). "1e400" gives 1 + 400 > 0, too large; "0.001e-400" gives -402,
    // too small. An all-zero literal is zero, which never overflows.
    if (intPart != "0") {
        mag = static_cast<long long>(intPart.size());
    } else {
        std::size_t nz = frac.find_first_not_of('0');
        if (nz == std::string_view::npos) return false;
        mag = -static_cast<long long>(nz);
    }
    return mag + exp > 0;
}

// Builds a Value. Objects become maps: their members are appended as they
// come and sorted once when the object closes, so that a reply of any size
// is read in linear time (and sorting, n log n).
//
// Generic documents (document = false) read every number as a double. The
// program's records (document = true) keep integer literals as integers: Int
// when negative, Uint otherwise, a double when out of their range.
struct GenericSink {
    // The top-level value, or the last value read when nothing is open.
    Value root;
    // Only the innermost container ever grows, so the pointers to the containers that hold it stay
    // valid while it fills.
    std::vector<Value*> open;  // containers being filled, innermost last
    // Set by key and moved into the object by the next place.
    std::string pendingKey;
    // Only the first such number is kept; the caller reports it after the scan.
    std::string rangeError;    // the first number that does not fit a double
    // OutOfRange::Keep: a number too large becomes plus or minus infinity instead of an error.
    bool keepOutOfRange = false;
    bool document = false;

    // Returns where the value now lives, so begin can keep filling a container placed here.
    Value* place(Value v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* parent = open.back();
        // Earlier members may move as this one is added; they are complete.
        if (parent->kind() == Value::Kind::Array) return &detail::Builder::push(*parent, std::move(v));
        return &detail::Builder::append(*parent, std::move(pendingKey), std::move(v));
    }
    // The container is placed in its parent first, then opened, so values read next land inside
    // it.
    void begin(char c) { open.push_back(place(c == '{' ? Value::map() : Value::array())); }
    void element(bool) {}
    void key(std::string_view lit) { pendingKey = decodeStringLiteral(lit); }
    void end(char c, bool) {
        // Only maps need finishing; an array is complete as built.
        if (c == '}') detail::Builder::finish(*open.back());
        open.pop_back();
    }
    void string(std::string_view lit) { place(decodeStringLiteral(lit)); }
    void literal(std::string_view word) {
        if (word == "null")
            place(Value());
        else
            place(word == "true");
    }
    // In documents, a literal with no '.', 'e' or 'E' is an int64 when it starts with '-' and a
    // uint64 otherwise. When from_chars fails (out of range), it falls through to a double:
    // "18446744073709551616" becomes 1.8446744073709552e19.
    void number(std::string_view lit) {
        if (document && lit.find_first_of(".eE") == std::string_view::npos) {
            const char* end = lit.data() + lit.size();
            if (lit.front() == '-') {
                long long i = 0;
                if (std::from_chars(lit.data(), end, i).ec == std::errc()) {
                    place(i);
                    return;
                }
            } else {
                unsigned long long u = 0;
                if (std::from_chars(lit.data(), end, u).ec == std::errc()) {
                    place(u);
                    return;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        // result_out_of_range covers both overflow and underflow; overflows tells them apart.
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(lit)) {
                if (keepOutOfRange) {
                    d = lit.front() == '-' ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
                } else {
                    if (rangeError.empty())
                        rangeError = document ? "number overflow parsing '" + std::string(lit) + "'"
                                              : "json: number " + std::string(lit) + " is out of range for a double";
                    // The 0 placed here is never returned, because the recorded rangeError fails
                    // the parse.
                    d = 0;
                }
            } else {
                // Underflow keeps the sign: "1e-400" is 0.0 and "-1e-400" is -0.0.
                d = lit.front() == '-' ? -0.0 : 0.0;
            }
        }
        place(d);
    }
};

// Words the first error in a document as the program's records have always
// reported it (the texts of the JSON library that read them before this
// reader did): the position as a line and a column, what was being read,
// and what was found there. Nothing of the text
// is quoted, apart from a number too large for a double. Called only once
// the reader has failed: it reads the text again from its start.
class DocumentErrors {
public:
    explicit DocumentErrors(std::string_view s) : s_(s) {}

    // The first error in the text; empty when there is none.
    std::string first() {
        // One entry per container still open; the stack's top decides what may follow a finished
        // value.
        std::vector<bool> inArray;  // open containers: true for an array
        // A container just closed counts as a finished value, so the switch that checks a value's
        // start is skipped.
        bool closed = false;        // a container was closed: go straight on
        // Reads the first token; each pass of the loop checks one value, then what follows it.
        // Example "[1,]": '[' opens an array, 1 is a value, ',' moves on, and ']' then reaches the
        // default case: "unexpected ']'; expected '[', '{', or a literal".
        next();
        for (;;) {
            if (!closed) {
                switch (last_) {
                    case Token::BeginObject:
                        // An empty object is a finished value at once; otherwise a key and a colon
                        // must come first.
                        if (next() == Token::EndObject) break;
                        if (last_ != Token::String) return error(Token::String, "object key");
                        if (next() != Token::NameSeparator) return error(Token::NameSeparator, "object separator");
                        inArray.push_back(false);
                        next();
                        continue;
                    case Token::BeginArray:
                        if (next() == Token::EndArray) break;
                        inArray.push_back(true);
                        continue;
                    case Token::Float:
                        // The only number error: a literal too large for a double. One that is
                        // merely too small is accepted.
                        if (!finite_) return "number overflow parsing '" + std::string(number_) + "'";
                        break;
                    case Token::True:
                    case Token::False:
                    case Token::Null:
                    case Token::Integer:
                    case Token::String:
                        break;
                    case Token::ParseError:
                        // A malformed token: error words it by its own problem text.
                        return error(Token::Uninitialized, "value");
                    default:
                        // A separator, a closer or the end of input where a value belongs.
                        return error(Token::LiteralOrValue, "value");
                }
            }
            closed = false;
            // The top-level value is done: only the end of input may follow.
            if (inArray.empty()) {
                if (next() != Token::EndOfInput) return error(Token::EndOfInput, "value");
                return {};
            }
            // In an array a comma leads to the next value; anything else must close the array.
            if (inArray.back()) {
                if (next() == Token::ValueSeparator) {
                    next();
                    continue;
                }
                if (last_ != Token::EndArray) return error(Token::EndArray, "array");
                inArray.pop_back();
                closed = true;
                continue;
            }
            // In an object a comma must be followed by a key and a colon before the next value.
            if (next() == Token::ValueSeparator) {
                if (next() != Token::String) return error(Token::String, "object key");
                if (next() != Token::NameSeparator) return error(Token::NameSeparator, "object separator");
                next();
                continue;
            }
            if (last_ != Token::EndObject) return error(Token::EndObject, "object");
            inArray.pop_back();
            closed = true;
        }
    }

private:
    enum class Token {
        Uninitialized, True, False, Null, String, Integer, Float, BeginArray, BeginObject, EndArray,
        EndObject, NameSeparator, ValueSeparator, ParseError, EndOfInput, LiteralOrValue,
    };
    static constexpr int kEnd = -1;

    // Integer and Float share one wording.
    static const char* name(Token t) {
        switch (t) {
            case Token::Uninitialized: return "<uninitialized>";
            case Token::True: return "true literal";
            case Token::False: return "false literal";
            case Token::Null: return "null literal";
            case Token::String: return "string literal";
            case Token::Integer:
            case Token::Float: return "number literal";
            case Token::BeginArray: return "'['";
            case Token::BeginObject: return "'{'";
            case Token::EndArray: return "']'";
            case Token::EndObject: return "'}'";
            case Token::NameSeparator: return "':'";
            case Token::ValueSeparator: return "','";
            case Token::ParseError: return "<parse error>";
            case Token::EndOfInput: return "end of input";
            case Token::LiteralOrValue: return "'[', '{', or a literal";
        }
        return "unknown token";
    }

    // The error found at the current position while reading context. A
    // malformed token is named by what is wrong with it alone.
    std::string error(Token expected, const char* context) const {
        // line_ counts from 0, hence + 1. column_ counts the bytes read since the last newline, so
        // it points at the last byte of the token just read.
        std::string m = fmt::format("parse error at line {}, column {}: syntax error while parsing {} - ", line_ + 1,
                                    column_, context);
        // A malformed token gets no "expected" part.
        if (last_ == Token::ParseError) return m + problem_;
        m += "unexpected ";
        m += name(last_);
        // Uninitialized stands for "no expectation".
        if (expected != Token::Uninitialized) {
            m += "; expected ";
            m += name(expected);
        }
        return m;
    }

    // Reads one byte (kEnd past the end), counting lines and columns.
    int get() {
        // total_ and column_ count a reread byte again; unget takes both back, so the counts stay
        // balanced.
        ++total_;
        ++column_;
        if (reread_)
            reread_ = false;
        else
            current_ = next_ < s_.size() ? static_cast<unsigned char>(s_[next_++]) : kEnd;
        // A newline moves to the next line with column 0, so the first byte on a line is column 1.
        if (current_ == '\n') {
            ++line_;
            column_ = 0;
        }
        return current_;
    }
    // Steps back over the byte just read, to read it again.
    void unget() {
        // Only one byte can be stepped back: current_ is kept and returned once more by the next
        // get.
        reread_ = true;
        --total_;
        if (column_ == 0) {
            if (line_ > 0) --line_;
        } else {
            --column_;
        }
    }
    // Every token read is kept in last_ for first and error.
    Token next() { return last_ = scan(); }
    Token fail(std::string problem) {
        problem_ = std::move(problem);
        return Token::ParseError;
    }

    Token scan() {
        // Only before the first byte. 0xEF must start the full three-byte mark; any other first
        // byte is put back and read as usual.
        if (total_ == 0) {  // a byte order mark may come first
            if (get() == 0xEF) {
                if (!(get() == 0xBB && get() == 0xBF)) return fail("invalid BOM; must be 0xEF 0xBB 0xBF if given");
            } else {
                unget();
            }
        }
        do get();
        while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
        switch (current_) {
            case '[': return Token::BeginArray;
            case ']': return Token::EndArray;
            case '{': return Token::BeginObject;
            case '}': return Token::EndObject;
            case ':': return Token::NameSeparator;
            case ',': return Token::ValueSeparator;
            case 't': return literal("true", Token::True);
            case 'f': return literal("false", Token::False);
            case 'n': return literal("null", Token::Null);
            case '"': return string();
            // Bytes after a NUL are never read, matching parseDocument, which cuts its text there.
            case '\0':  // a NUL byte ends the text
            case kEnd: return Token::EndOfInput;
            default:
                if (current_ == '-' || (current_ >= '0' && current_ <= '9')) return number();
                return fail("invalid literal");
        }
    }

    // The first letter was read by scan. The bytes after the word are not checked here: in
    // "truex", the 'x' fails as the next token.
    Token literal(std::string_view word, Token t) {
        for (std::size_t i = 1; i < word.size(); ++i)
            if (get() != static_cast<unsigned char>(word[i])) return fail("invalid literal");
        return t;
    }

    // The next byte is within [lo, hi].
    bool nextIn(int lo, int hi) {
        int c = get();
        return c >= lo && c <= hi;
    }

    int codeUnit() {  // four hex digits after \u; -1 when they are not
        int u = 0;
        for (int k = 0; k < 4; ++k) {
            // kEnd is tested before hexValue, so the end of the text counts as a non-hex digit.
            int h = get() == kEnd ? -1 : hexValue(static_cast<char>(current_));
            if (h < 0) return -1;
            u = u * 16 + h;
        }
        return u;
    }

    // Checks a string without decoding it; decodeStringLiteral decodes it later. Returns at the
    // closing quote.
    Token string() {
        static constexpr const char* kControlNames[] = {
            "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",  "VT", "FF", "CR", "SO", "SI",
            "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
        const char* const kIllFormed = "invalid string: ill-formed UTF-8 byte";
        for (;;) {
            int c = get();
            if (c == kEnd) return fail("invalid string: missing closing quote");
            if (c == '"') return Token::String;
            if (c == '\\') {
                int e = get();
                if (e == 'u') {
                    int u = codeUnit();
                    if (u < 0) return fail("invalid string: '\\u' must be followed by 4 hex digits");
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (!(get() == '\\' && get() == 'u'))
                            return fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
                        int low = codeUnit();
                        if (low < 0) return fail("invalid string: '\\u' must be followed by 4 hex digits");
                        if (low < 0xDC00 || low > 0xDFFF)
                            return fail("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        return fail("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
                    }
                } else if (e == kEnd || !std::strchr("\"\\/bfnrt", e) || e == 0) {
                    return fail("invalid string: forbidden character after backslash");
                }
                continue;
            }
            if (c < 0x20) {
                std::string m = fmt::format("invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}",
                                            c, kControlNames[c], c);
                switch (c) {
                    case '\b': m += " or \\b"; break;
                    case '\t': m += " or \\t"; break;
                    case '\n': m += " or \\n"; break;
                    case '\f': m += " or \\f"; break;
                    case '\r': m += " or \\r"; break;
                    default: break;
                }
                return fail(std::move(m));
            }
            if (c < 0x80) continue;
            // The ranges of well-formed UTF-8, one byte at a time.
            bool ok;
            // These ranges refuse overlong forms (C0, C1, E0 with less than A0, F0 with less than
            // 90), encoded surrogates (ED with A0..BF) and values above U+10FFFF (F4 with more
            // than 8F, F5..FF). Example: ED A0 80 fails at its second byte.
            if (c >= 0xC2 && c <= 0xDF) ok = nextIn(0x80, 0xBF);
            else if (c == 0xE0) ok = nextIn(0xA0, 0xBF) && nextIn(0x80, 0xBF);
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) ok = nextIn(0x80, 0xBF) && nextIn(0x80, 0xBF);
            else if (c == 0xED) ok = nextIn(0x80, 0x9F) && nextIn(0x80, 0xBF);
            else if (c == 0xF0) ok = nextIn(0x90, 0xBF) && nextIn(0x80, 0xBF) && nextIn(0x80, 0xBF);
            else if (c >= 0xF1 && c <= 0xF3) ok = nextIn(0x80, 0xBF) && nextIn(0x80, 0xBF) && nextIn(0x80, 0xBF);
            else if (c == 0xF4) ok = nextIn(0x80, 0x8F) && nextIn(0x80, 0xBF) && nextIn(0x80, 0xBF);
            else ok = false;
            if (!ok) return fail(kIllFormed);
        }
    }

    Token number() {
        // current_, the first byte, has already been read, so it sits at next_ - 1.
        const std::size_t start = next_ - 1;
        auto digit = [](int c) { return c >= '0' && c <= '9'; };
        bool integral = true;
        int c = current_;
        if (c == '-') {
            c = get();
            if (!digit(c)) return fail("invalid number; expected digit after '-'");
        }
        // A leading 0 stands alone: "01" reads as the number 0 followed by a second number, which
        // first then reports as unexpected.
        if (c != '0')
            while (digit(c = get())) {
            }
        else
            c = get();
        if (c == '.') {
            integral = false;
            if (!digit(get())) return fail("invalid number; expected digit after '.'");
            while (digit(c = get())) {
            }
        }
        if (c == 'e' || c == 'E') {
            integral = false;
            c = get();
            if (c == '+' || c == '-') {
                if (!digit(get())) return fail("invalid number; expected digit after exponent sign");
            } else if (!digit(c)) {
                return fail("invalid number; expected '+', '-', or digit after exponent");
            }
            while (digit(get())) {
            }
        }
        // The byte that ended the number is put back for the next scan.
        unget();
        // At the end next_ did not move past kEnd, so the number runs to next_; otherwise next_ is
        // one past the byte that ended it. For "12]", next_ is 3 and the length is 2.
        number_ = s_.substr(start, (current_ == kEnd ? next_ : next_ - 1) - start);
        const char* end = number_.data() + number_.size();
        // An integer that fits neither int64 (when negative) nor uint64 is a Float.
        if (integral) {
            long long i = 0;
            unsigned long long u = 0;
            if (number_.front() == '-' ? std::from_chars(number_.data(), end, i).ec == std::errc()
                                       : std::from_chars(number_.data(), end, u).ec == std::errc())
                return Token::Integer;
        }
        double d = 0;
        // finite_ turns false only for overflow, so only first's Float case can fail on a number.
        finite_ = !(std::from_chars(number_.data(), end, d).ec == std::errc::result_out_of_range && overflows(number_));
        return Token::Float;
    }

    std::string_view s_;
    std::size_t next_ = 0;  // the next byte to read
    int current_ = kEnd;    // the byte read last
    bool reread_ = false;
    // line_ counts from 0; column_ counts the bytes since the last newline.
    std::size_t total_ = 0, line_ = 0, column_ = 0;
    Token last_ = Token::Uninitialized;
    std::string problem_;    // what is wrong with a malformed token
    // A view into s_, quoted in the overflow message.
    std::string_view number_;
    bool finite_ = true;
};

// The program's records: strings must be well formed.
struct DocumentSink : GenericSink {
    // Its only difference from GenericSink's type; parseDocument sets document itself.
    static constexpr bool kStrictStrings = true;
};

}  // namespace

// Expects a literal the scanner has accepted, quotes included. Text with no backslash and no byte
// above 0x7F is copied whole; otherwise it is decoded byte by byte from the first such byte.
std::string decodeStringLiteral(std::string_view lit) {
    std::string_view s = lit.substr(1, lit.size() - 2);
    // Most literals are plain ASCII: their text is copied whole.
    std::size_t plain = 0;
    while (plain < s.size() && s[plain] != '\\' && static_cast<unsigned char>(s[plain]) < 0x80) ++plain;
    if (plain == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    out.append(s.substr(0, plain));
    for (std::size_t i = plain; i < s.size();) {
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
                default: out += e;  // " \ /
            }
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied as is; each byte that starts none is replaced by
        // the UTF-8 of U+FFFD.
        std::size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A syntax error is reported before a number out of range.
Result<Value> parseGeneric(std::string_view text, OutOfRange outOfRange) {
    GenericSink sink;
    sink.keepOutOfRange = outOfRange == OutOfRange::Keep;
    Scanner<GenericSink> scanner(text, sink);
    if (!scanner.run()) return fail(scanner.error());
    if (!sink.rangeError.empty()) return fail(sink.rangeError);
    return std::move(sink.root);
}

// DocumentErrors reads the original text, BOM and NUL included, because it handles both itself and
// counts columns from the text's start.
Result<Value> parseDocument(std::string_view text) {
    // A NUL byte ends the text (one inside a string literal leaves it
    // unterminated, an error either way); a byte order mark may start it.
    std::string_view body = text.substr(0, text.find('\0'));
    bool ok = true;
    // A text starting with 0xEF but not the full mark fails without the scanner running, because
    // ok && scanner.run() stops at ok.
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    else if (body.starts_with('\xEF'))
        ok = false;
    DocumentSink sink;
    sink.document = true;
    Scanner<DocumentSink> scanner(body, sink, std::numeric_limits<std::size_t>::max());
    ok = ok && scanner.run();
    // A number too large is reported where it stands, before anything after it.
    if (!sink.rangeError.empty()) return fail(sink.rangeError);
    if (!ok) {
        std::string why = DocumentErrors(text).first();
        // The scanner's own error is used only when DocumentErrors finds none.
        return fail(why.empty() ? scanner.error() : std::move(why));
    }
    return std::move(sink.root);
}

namespace detail {

// Past a string literal starting at s[i] (the opening quote).
static std::size_t skipString(std::string_view s, std::size_t i) {
    // Starts past the opening quote. It skips the byte after each backslash, so an escaped quote
    // does not end the string, and returns one past the closing quote. The text must already be
    // valid.
    for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    return i + 1;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A container is skipped by counting both kinds of bracket, with strings jumped over so that
// brackets inside them do not count. A scalar runs to white space, a comma or closer.
std::size_t skipValidValue(std::string_view s, std::size_t i, char closer) {
    if (s[i] == '"') return skipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        do {
            char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
        } while (depth > 0);
        return i;
    }
    while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != closer) ++i;
    return i;
}

std::size_t skipJSONSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isJSONSpace(s[i])) ++i;
    return i;
}

}  // namespace detail

namespace {

using detail::isJSONSpace;
constexpr auto skipValue = detail::skipValidValue;

// The members of the top-level object, taken as the scanner reads the text:
// one pass, each key decoded, each value's text a view of the text.
struct MemberTextSink {
    // The text the scanner reads; members' views point into it, so it must outlive them.
    std::string_view text;
    const Scanner<MemberTextSink>* scanner = nullptr;
    // Numbers are recorded as '0', whatever their first byte.
    char top = 0;  // the first byte of the top-level value
    // 0 outside everything; 1 inside the top-level container.
    std::size_t depth = 0;
    std::size_t start = 0;  // where the value of the member being read starts
    std::vector<std::pair<std::string, std::string_view>> members;

    // A value directly in the top-level object.
    bool member() const { return depth == 1 && top == '{'; }
    void value(char first, std::size_t length) {
        if (depth == 0) top = first;
        // The view is the length bytes that end at the scanner's current offset.
        if (member()) members.back().second = text.substr(scanner->offset() - length, length);
    }
    void begin(char c) {
        if (depth == 0) top = c;
        // The container's opening bracket, one byte before the offset.
        if (member()) start = scanner->offset() - 1;
        ++depth;
    }
    void element(bool) {}
    void key(std::string_view lit) {
        // Each key adds a member whose view is filled once its value has been read. Duplicate keys
        // are all kept, in text order.
        if (member()) members.emplace_back(decodeStringLiteral(lit), std::string_view());
    }
    void end(char, bool) {
        // Decremented first, so that closing a member's container (back to depth 1) records its
        // whole text, brackets included, and closing the top level records nothing.
        --depth;
        if (member()) members.back().second = text.substr(start, scanner->offset() - start);
    }
    void string(std::string_view lit) { value('"', lit.size()); }
    void number(std::string_view lit) { value('0', lit.size()); }
    void literal(std::string_view word) { value(word[0], word.size()); }
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string_view>>> objectMemberTexts(std::string_view json) {
    MemberTextSink sink{json};
    Scanner<MemberTextSink> scanner(json, sink);
    sink.scanner = &scanner;
    if (!scanner.run()) return fail(scanner.error());
    switch (sink.top) {
        case '{': return std::move(sink.members);
        // A top-level null reads as an object with no members.
        case 'n': return std::vector<std::pair<std::string, std::string_view>>();
        case '[': return fail("json: cannot read an array as an object");
        case '"': return fail("json: cannot read a string as an object");
        case 't':
        case 'f': return fail("json: cannot read a bool as an object");
        default: return fail("json: cannot read a number as an object");
    }
}

Result<std::vector<std::string_view>> arrayItemTexts(std::string_view json) {
    NullSink sink;
    Scanner<NullSink> scanner(json, sink);
    // The walk below relies on skipValue, which expects valid text, so the text is checked in full
    // first.
    if (!scanner.run()) return fail(scanner.error());

    std::vector<std::string_view> items;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < json.size() && isJSONSpace(json[i])) ++i;
    };
    skipSpace();
    // A top-level null reads as an empty array.
    if (json[i] == 'n') return items;
    if (json[i] != '[') return fail("json: cannot read a non-array as an array");
    ++i;
    for (;;) {
        skipSpace();
        if (json[i] == ']') break;
        std::size_t start = i;
        i = skipValue(json, i, ']');
        items.push_back(json.substr(start, i - start));
        skipSpace();
        // Each item's view excludes the white space around it, and the comma is stepped over.
        if (json[i] == ',') ++i;
    }
    return items;
}

// ---------------------------------------------------------------- typed members

std::string_view unmarshalKindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
        case Value::Kind::Uint:
        case Value::Kind::Number:
            return "number";
        case Value::Kind::String:
        case Value::Kind::Raw:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Record:
        case Value::Kind::Map:
            return "object";
    }
    return "value";
}

std::string_view documentKindName(const Value& v) {
    // Only the name for booleans differs from unmarshalKindName's.
    return v.kind() == Value::Kind::Bool ? "boolean" : unmarshalKindName(v);
}

std::string unmarshalText(std::string_view got, std::string_view field, std::string_view want) {
    return fmt::format("json: cannot unmarshal {} into {} of type {}", got, field, want);
}

// Takes the same three texts that typeError passes to its message format but leaves out the field
// name: "type must be string, but is number".
std::string typeMustBeText(std::string_view got, std::string_view, std::string_view want) {
    return fmt::format("type must be {}, but is {}", want, got);
}

const Value& member(const Value& v, std::string_view key) {
    // An absent key gives the same null as an explicit one. The static keeps the returned
    // reference valid.
    static const Value null;
    const Value* m = v.find(key);
    return m ? *m : null;
}

bool isObject(const Value& v) { return v.kind() == Value::Kind::Record || v.kind() == Value::Kind::Map; }

Error MemberReader::typeError(const Value& got, Field field, std::string_view want) const {
    // A type the field names itself replaces want in the message.
    return Error(message_.format(message_.kindName(got), field.name, field.type.empty() ? want : field.type));
}

Status MemberReader::string(const Value& v, Field field, std::string& out) const {
    // Null leaves out as it was, so a default set before the call stays.
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::String) return fail(typeError(v, field, "string"));
    out = v.asString();
    return {};
}

Status MemberReader::optString(const Value& v, Field field, std::optional<std::string>& out) const {
    // Unlike string, null empties the optional.
    if (v.isNull()) {
        out.reset();
        return {};
    }
    if (v.kind() != Value::Kind::String) return fail(typeError(v, field, "string"));
    out = v.asString();
    return {};
}

Status MemberReader::boolean(const Value& v, Field field, bool& out) const {
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::Bool) return fail(typeError(v, field, "bool"));
    out = v.asBool();
    return {};
}

Status MemberReader::stringList(const Value& v, Field field, std::vector<std::string>& out) const {
    // The items are built aside and assigned only when all have passed, so a failing item leaves
    // out as it was. Null makes eachItem return false without calling the lambda, which empties
    // out.
    std::vector<std::string> list;
    TRY(eachItem(v, field, [&](const Value& item) -> Status {
        list.emplace_back();
        return string(item, field, list.back());
    }));
    out = std::move(list);
    return {};
}

Status MemberReader::integer(const Value& v, Field field, std::int64_t& out) const {
    // Only Int and Uint pass: a double, even 3.0, is a type error.
    if (v.isNull()) return {};
    if (v.kind() == Value::Kind::Int) {
        out = v.asInt();
    } else if (v.kind() == Value::Kind::Uint) {
        out = static_cast<std::int64_t>(v.asUint());
    } else {
        return fail(typeError(v, field, "integer"));
    }
    return {};
}

Status MemberReader::integerIn(const Value& v, Field field, std::int64_t& out, std::int64_t min,
                               std::int64_t max) const {
    if (v.isNull()) return {};
    // The bounds are compared in the value's own kind, without conversion. Example: a Uint 300
    // with max 255 fails, and with min 1 a Uint 0 fails. Out of range is reported as a type error
    // for "integer".
    bool fits = false;
    if (v.kind() == Value::Kind::Int) {
        fits = v.asInt() >= min && v.asInt() <= max;
    } else if (v.kind() == Value::Kind::Uint) {
        fits = max >= 0 && v.asUint() <= static_cast<std::uint64_t>(max) &&
               (min <= 0 || v.asUint() >= static_cast<std::uint64_t>(min));
    }
    if (!fits) return fail(typeError(v, field, "integer"));
    return integer(v, field, out);
}

Status MemberReader::integerLiteral(std::string_view text, Field field, std::int64_t& out) const {
    // Reads raw member text. The whole of it must be an int64; "null" leaves out as it was.
    if (text == "null") return {};
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
        out = n;
        return {};
    }
    std::string_view want = field.type.empty() ? "int64" : field.type;
    // Text that starts like a number but is not an int64 ("1.5", "9223372036854775808") is named
    // by its own text, as "number 1.5".
    bool number = !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
    if (number) return fail(message_.format(fmt::format("number {}", text), field.name, want));
    // Other text is parsed to name its kind; if it is not JSON, that parse error is returned
    // instead.
    TRY_ASSIGN(Value v, parseGeneric(text));
    return fail(typeError(v, field, "int64"));
}

Result<bool> MemberReader::object(const Value& v, Field field) const {
    // False for null, true for an object: callers read the object's members only when it is there.
    if (v.isNull()) return false;
    if (!isObject(v)) return fail(typeError(v, field, "object"));
    return true;
}

Result<bool> MemberReader::eachMember(const Value& v, Field field,
                                      const std::function<Status(const std::string&, const Value&)>& fn) const {
    TRY_ASSIGN(bool present, object(v, field));
    if (present)
        for (const auto& [key, m] : v.members()) TRY(fn(key, m));
    return present;
}

Result<bool> MemberReader::eachItem(const Value& v, Field field, const std::function<Status(const Value&)>& fn) const {
    // False for null without calling fn; otherwise each item in order, stopping at the first
    // failure.
    if (v.isNull()) return false;
    if (v.kind() != Value::Kind::Array) return fail(typeError(v, field, "array"));
    for (const Value& item : v.items()) TRY(fn(item));
    return true;
}

}  // namespace tolvo::json
