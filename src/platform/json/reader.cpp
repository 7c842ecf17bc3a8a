#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/json/scanner.h"
#include "platform/text.h"

namespace tolvo::json {

namespace {

using detail::appendUtf8;
using detail::hexValue;
using detail::Scanner;

// Four hex digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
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

// Whether a checked number literal that does not fit a double is too large
// (rather than too small): the power of ten of its leading digit.
bool overflows(std::string_view lit) {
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

// Builds a generic Value: numbers as doubles, objects as maps.
struct GenericSink {
    Value root;
    std::vector<Value*> open;  // containers being filled, innermost last
    std::string pendingKey;
    std::string rangeError;    // the first number that does not fit a double
    bool keepOutOfRange = false;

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
        parent->set(pendingKey, std::move(v));
        return parent->find(pendingKey);
    }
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
    void number(std::string_view lit) {
        double d = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(lit)) {
                if (keepOutOfRange) {
                    d = lit.front() == '-' ? -std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::infinity();
                } else {
                    if (rangeError.empty())
                        rangeError = "json: number " + std::string(lit) + " is out of range for a double";
                    d = 0;
                }
            } else {
                d = lit.front() == '-' ? -0.0 : 0.0;
            }
        }
        place(d);
    }
};

}  // namespace

Result<Value> parseGeneric(std::string_view text, OutOfRange outOfRange) {
    GenericSink sink;
    sink.keepOutOfRange = outOfRange == OutOfRange::Keep;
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
    for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    return i + 1;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the value starting at s[i] in text known to be valid; closer is the
// bracket of the container it stands in.
std::size_t skipValue(std::string_view s, std::size_t i, char closer) {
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

}  // namespace

Result<std::vector<std::pair<std::string, std::string_view>>> objectMemberTexts(std::string_view json) {
    NoSink sink;
    Scanner<NoSink> scanner(json, sink);
    if (!scanner.run()) return fail(scanner.error());

    // The text is known to be valid from here on, so the walk need not check.
    std::vector<std::pair<std::string, std::string_view>> members;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < json.size() && isJSONSpace(json[i])) ++i;
    };
    skipSpace();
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
        i = skipValue(json, i, '}');
        members.emplace_back(std::move(key), json.substr(start, i - start));
        skipSpace();
        if (json[i] == ',') ++i;
    }
    return members;
}

Result<std::vector<std::string_view>> arrayItemTexts(std::string_view json) {
    NoSink sink;
    Scanner<NoSink> scanner(json, sink);
    if (!scanner.run()) return fail(scanner.error());

    std::vector<std::string_view> items;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < json.size() && isJSONSpace(json[i])) ++i;
    };
    skipSpace();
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
        if (json[i] == ',') ++i;
    }
    return items;
}

std::string decodeErrorMessage(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (auto tail = what.find("; last read:"); tail != std::string_view::npos) what = what.substr(0, tail);
    return std::string(what);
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
    return v.kind() == Value::Kind::Bool ? "boolean" : unmarshalKindName(v);
}

std::string unmarshalText(std::string_view got, std::string_view field, std::string_view want) {
    return fmt::format("json: cannot unmarshal {} into {} of type {}", got, field, want);
}

std::string typeMustBeText(std::string_view got, std::string_view, std::string_view want) {
    return fmt::format("type must be {}, but is {}", want, got);
}

const Value& member(const Value& v, std::string_view key) {
    static const Value null;
    const Value* m = v.find(key);
    return m ? *m : null;
}

bool isObject(const Value& v) { return v.kind() == Value::Kind::Record || v.kind() == Value::Kind::Map; }

Error MemberReader::typeError(const Value& got, Field field, std::string_view want) const {
    return Error(message_.format(message_.kindName(got), field.name, field.type.empty() ? want : field.type));
}

Status MemberReader::string(const Value& v, Field field, std::string& out) const {
    if (v.isNull()) return {};
    if (v.kind() != Value::Kind::String) return fail(typeError(v, field, "string"));
    out = v.asString();
    return {};
}

Status MemberReader::optString(const Value& v, Field field, std::optional<std::string>& out) const {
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
    std::vector<std::string> list;
    TRY(eachItem(v, field, [&](const Value& item) -> Status {
        list.emplace_back();
        return string(item, field, list.back());
    }));
    out = std::move(list);
    return {};
}

Status MemberReader::integer(const Value& v, Field field, std::int64_t& out) const {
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
    if (text == "null") return {};
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
        out = n;
        return {};
    }
    std::string_view want = field.type.empty() ? "int64" : field.type;
    bool number = !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'));
    if (number) return fail(message_.format(fmt::format("number {}", text), field.name, want));
    TRY_ASSIGN(Value v, parseGeneric(text));
    return fail(typeError(v, field, "int64"));
}

Result<bool> MemberReader::object(const Value& v, Field field) const {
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
    if (v.isNull()) return false;
    if (v.kind() != Value::Kind::Array) return fail(typeError(v, field, "array"));
    for (const Value& item : v.items()) TRY(fn(item));
    return true;
}

}  // namespace tolvo::json
