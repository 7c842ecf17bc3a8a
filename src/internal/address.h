// Sheet-qualified A1 ranges ("Sheet1!A1:Z50", "'My Sheet'!B5:H20"): the
// sheet name and a normalised rectangle, and the canonical text of one.
// The parse is advisory: callers send the user's own text to the service and
// use the rectangle only for size estimates and printouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::internal {

struct CellRange {
    std::string sheet;  // without enclosing single quotes; may be empty
    std::int64_t startRow = 0;
    std::int64_t startCol = 0;
    std::int64_t endRow = 0;  // startRow <= endRow
    std::int64_t endCol = 0;  // startCol <= endCol
};

// Splits at the first "!" and the first ":" after it; rows and columns are
// normalised independently, so C3:A1 gives A1:C3. No bounds against a
// workbook's size: A0 is row 0 and any number of column letters is taken.
Result<CellRange> ParseRange(std::string_view address);

// "Sheet!A1:C3", or "Sheet!C4" for a single cell. The sheet name is written
// as held, never quoted.
std::string FormatAddress(std::string_view sheet, std::int64_t startRow, std::int64_t startCol, std::int64_t endRow,
                          std::int64_t endCol);
inline std::string FormatAddress(const CellRange& r) {
    return FormatAddress(r.sheet, r.startRow, r.startCol, r.endRow, r.endCol);
}

struct CellRef {
    std::int64_t col = 0;  // A = 1
    std::int64_t row = 0;
};

// One reference such as "B7" or "$AA$10": every "$" is dropped, letters may
// be of either case, leading zeros in the row are fine.
Result<CellRef> parseRef(std::string_view ref);

}  // namespace tolvo::internal
