// Sheet-qualified cell ranges and single references, and the size estimates
// made from them.
#include "cmd/common/render.h"
#include "fuzz.h"
#include "internal/address.h"

namespace tolvo::fuzz {

int cellRange(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto r = internal::ParseRange(in)) {
        FUZZ_CHECK(r->startRow <= r->endRow && r->startCol <= r->endCol && r->startCol >= 1 && r->startRow >= 0, "");
        // The canonical text reads back as the same range.
        const std::string text = internal::FormatAddress(*r);
        auto back = internal::ParseRange(text);
        FUZZ_CHECK(back, text);
        FUZZ_CHECK(back->sheet == r->sheet && back->startRow == r->startRow && back->startCol == r->startCol &&
                       back->endRow == r->endRow && back->endCol == r->endCol,
                   text);
    }
    if (auto ref = internal::parseRef(in)) FUZZ_CHECK(ref->col >= 1 && ref->row >= 0, "");
    for (std::int64_t dpr = 1; dpr <= 3; ++dpr) {
        auto [w, h] = cmd::estimatePixels(in, dpr);
        FUZZ_CHECK(w >= 0 && h >= 0, "");
    }
    const int dpr = cmd::autoDPR(in);
    FUZZ_CHECK(dpr == 1 || dpr == 2, "");
    return 0;
}

}  // namespace tolvo::fuzz
