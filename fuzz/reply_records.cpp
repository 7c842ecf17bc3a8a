// The decoders of the service's success replies (scripts, recalculation,
// lint, text extraction, presentation lint). The first byte picks the
// decoder and the shape: a body as it came, or (top bit set) a wide object
// of numbered members, each the text after the first line feed, kept under
// the member named by the text before it, so a cost per member that grows
// with their number shows as a slow input. A decoded reply prints, and the
// printed document decodes to a reply that prints the same.
#include <functional>

#include "client/pptx.h"
#include "client/read.h"
#include "client/workbook.h"
#include "fuzz.h"
#include "platform/json/writer.h"

namespace tolvo::fuzz {

namespace {

template <class Parse>
void roundTrip(std::string_view body, Parse parse) {
    auto printed = [](const auto& reply) -> std::string {
        if constexpr (requires { reply.toJSON(); }) {
            auto text = json::jsonString(reply.toJSON());
            FUZZ_CHECK(text, "");
            return *text;
        } else {
            std::string out;
            json::Emitter e(out);
            reply.emitJSON(e);
            return out;
        }
    };
    auto first = parse(body);
    if (!first) {
        FUZZ_CHECK(!first.error().text().empty(), "");
        return;
    }
    const std::string once = printed(*first);
    auto second = parse(once);
    FUZZ_CHECK(second, once + " -> " + second.error().text());
    FUZZ_CHECK(printed(*second) == once, once);
}

std::string wide(std::string_view in) {
    const auto [key, member] = splitAt(in, '\n');
    std::string body = "{\"" + std::string(key) + "\": {";
    for (int i = 0; i < 2000; ++i) {
        if (i > 0) body += ',';
        body += '"' + std::to_string(i) + "\":";
        body.append(member);
    }
    return body + "}}";
}

}  // namespace

int replyRecords(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string body = data[0] & 0x80 ? wide(rest) : std::string(rest);
    switch ((data[0] & 0x7f) % 6) {
    case 0: roundTrip(body, client::parseExecResponse); break;
    case 1: roundTrip(body, client::parseCalcResponse); break;
    case 2: roundTrip(body, client::parseLintResponse); break;
    case 3: roundTrip(body, client::parseReadResponse); break;
    case 4: roundTrip(body, client::parseReadOutlineResponse); break;
    case 5: roundTrip(body, client::parsePPTXLintResponse); break;
    }
    return 0;
}

}  // namespace tolvo::fuzz
