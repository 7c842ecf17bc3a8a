// The one JSON writer for every document the program prints. Other clients of
// the service compare our output byte for byte, so the layout, escaping and
// number forms here are fixed: two-space indentation, ": " after keys,
// `{}`/`[]` for empty containers, one newline after the document; <, >, &,
// U+2028 and U+2029 escaped; one \ufffd per invalid UTF-8 byte; doubles in
// shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::json {

// Indented output refuses nesting deeper than this many levels: indentation
// grows with the square of the depth (a 20 KB reply nested 10000 deep would
// print 200 MB), and value trees are walked recursively. Compact output
// takes raw text as deep as the reader does.
inline constexpr std::size_t kMaxIndentDepth = 1000;

// How code points U+0080 to U+009F (C1 controls) are written in strings: as
// they are, as JSON allows and the other clients do, or escaped (\u009b) for
// text meant for a terminal, which may take them as control sequences.
enum class C1Controls { AsIs, Escaped };

// The writer itself: a document one token at a time, appended to out in the
// layout and escaping above. The printing of value trees below goes through
// it, and so do files too large to hold as a tree (cache.json). Tokens must
// come in a valid order: a key before each member of an object, containers
// closed in turn; out may be emptied between tokens (written away in
// pieces) without disturbing the layout.
class Emitter {
public:
    enum class Layout { Indented, Compact };

    explicit Emitter(std::string& out, Layout layout = Layout::Indented, C1Controls c1 = C1Controls::AsIs)
        : out_(out), indent_(layout == Layout::Indented), escapeC1_(c1 == C1Controls::Escaped) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the member whose value comes next.
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(std::int64_t i);
    void unsignedInteger(std::uint64_t u);
    // Fails (writing nothing of the number) on NaN and the infinities.
    Status number(double d);
    void boolean(bool b);
    void null();
    // JSON text laid out again as part of the document: white space as the
    // layout wants it, literals as written, and <, >, &, U+2028, U+2029
    // escaped in its strings. Text that is not one JSON value fails, and so
    // does one nested deeper than the layout takes (kMaxIndentDepth levels
    // in all when indented). Empty text is null.
    Status raw(std::string_view text);
    // As raw, for text one of the readers already found to be one valid value
    // (a member or item text they returned): compact text that holds nothing
    // to lay out again or escape is copied as it is.
    Status rawValid(std::string_view text);

    // Containers open around the next token.
    std::size_t depth() const { return depth_; }
    // Calls hook(context) whenever a line ends with out holding at least
    // threshold bytes, for a caller that hands the text on as it grows.
    void onLongLine(std::size_t threshold, void (*hook)(void*), void* context) {
        threshold_ = threshold;
        hook_ = hook;
        hookContext_ = context;
    }

private:
    friend struct RawLayout;
    // Before a value or key: the separator and line break it needs.
    void prefix();
    void newline();
    void open(char c);
    void close(char c);

    std::string& out_;
    bool indent_;
    bool escapeC1_;
    std::size_t depth_ = 0;
    bool first_ = true;      // nothing in the innermost container yet
    bool afterKey_ = false;  // a key was written: its value follows on the line
    std::size_t threshold_ = 0;
    void (*hook_)(void*) = nullptr;
    void* hookContext_ = nullptr;
};

// Writes v as one indented JSON document followed by a newline. Nothing is
// written when v cannot be encoded (NaN or an infinity, invalid raw text,
// nesting too deep). A large document goes out in chunks as it is made.
Status jsonPrintTo(std::ostream& out, const Value& v, C1Controls c1 = C1Controls::AsIs);
// As jsonPrintTo, for a document made token by token by emit: a record too
// large to build as a value tree first. emit must make one whole document
// and nothing in it can fail (check what could before calling).
Status jsonEmitTo(std::ostream& out, const std::function<void(Emitter&)>& emit, C1Controls c1 = C1Controls::AsIs);
// The bytes jsonPrintTo would write.
Result<std::string> jsonString(const Value& v);
// One line with no insignificant whitespace and no newline, for streams of
// one document per line. Same escaping and number rules.
Result<std::string> jsonCompactString(const Value& v);

}  // namespace tolvo::json
