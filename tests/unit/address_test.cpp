// Sheet-qualified ranges: the parse, its messages, and the canonical form.
#include <gtest/gtest.h>

#include "internal/address.h"

namespace tolvo::internal {
namespace {

// One table checks the parse field by field and then the canonical form FormatAddress writes back,
// so each case pins both.
TEST(ParseRange, Accepted) {
    struct Case {
        const char* address;
        const char* sheet;
        // Rows and columns count from 1 (A1 is 1, 1), yet row 0 parses, as the A0 case shows.
        std::int64_t startRow, startCol, endRow, endCol;
        const char* formatted;
    };
    // Column letters are bijective base 26: ZZZZ is 26^4 + 26^3 + 26^2 + 26 = 475254, and XFD is
    // 24*676 + 6*26 + 4 = 16384.
    const Case cases[] = {
        {"Sheet1!A1", "Sheet1", 1, 1, 1, 1, "Sheet1!A1"},
        {"Sheet1!$A$1:$C$3", "Sheet1", 1, 1, 3, 3, "Sheet1!A1:C3"},
        {"Sheet1!A$$1:C$3", "Sheet1", 1, 1, 3, 3, "Sheet1!A1:C3"},
        {"sheet1!a1:c3", "sheet1", 1, 1, 3, 3, "sheet1!A1:C3"},
        // Rows and columns are normalised independently.
        {"Sheet1!C3:A1", "Sheet1", 1, 1, 3, 3, "Sheet1!A1:C3"},
        {"Sheet1!A3:B1", "Sheet1", 1, 1, 3, 2, "Sheet1!A1:B3"},
        // Quotes are stripped from both ends, never unescaped, and the
        // canonical form does not put them back.
        {"'My Sheet'!b5:h20", "My Sheet", 5, 2, 20, 8, "My Sheet!B5:H20"},
        {"''It''s''!A1", "It''s", 1, 1, 1, 1, "It''s!A1"},
        {"!A1", "", 1, 1, 1, 1, "!A1"},
        {"Sheet1!A0", "Sheet1", 0, 1, 0, 1, "Sheet1!A0"},
        {"Sheet1!XFD5", "Sheet1", 5, 16384, 5, 16384, "Sheet1!XFD5"},
        {"Sheet1!A007:AZ10", "Sheet1", 7, 1, 10, 52, "Sheet1!A7:AZ10"},
        {"Sheet1!A1:A1", "Sheet1", 1, 1, 1, 1, "Sheet1!A1"},
        {"S!ZZZZ1", "S", 1, 475254, 1, 475254, "S!ZZZZ1"},
        // Upper-casing is Unicode's: dotless i and long s become I and S.
        {"S!\u01311:\u017f2", "S", 1, 9, 2, 19, "S!I1:S2"},
    };
    // SCOPED_TRACE labels any failure with its address, and ASSERT_TRUE ends the case before a
    // failed result is dereferenced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = ParseRange(c.address);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->sheet, c.sheet);
        EXPECT_EQ(r->startRow, c.startRow);
        EXPECT_EQ(r->startCol, c.startCol);
        EXPECT_EQ(r->endRow, c.endRow);
        EXPECT_EQ(r->endCol, c.endCol);
        // A range whose two ends are the same cell is written as that one cell, as the A1:A1 case
        // shows.
        EXPECT_EQ(FormatAddress(*r), c.formatted);
    }
}

// Messages are compared whole: the outer text names which end of the range failed, and the inner
// text quotes the reference as the cell parser saw it.
TEST(ParseRange, Refused) {
    const std::pair<const char*, const char*> cases[] = {
        {"A1:B2", "address must include sheet name (e.g. Sheet1!A1:B2), got \"A1:B2\""},
        {"", "address must include sheet name (e.g. Sheet1!A1:B2), got \"\""},
        {"Sheet1!A:A", "invalid start of range \"A\": invalid cell reference \"A\""},
        {"Sheet1!1:2", "invalid start of range \"1\": invalid cell reference \"1\""},
        {"Sheet1!A1:B", "invalid end of range \"B\": invalid cell reference \"B\""},
        {"Sheet1!A1:B2:C3", "invalid end of range \"B2:C3\": invalid cell reference \"B2:C3\""},
        {"Q1!Data!A1", "invalid start of range \"Data!A1\": invalid cell reference \"Data!A1\""},
        {"Sheet1! A1", "invalid start of range \" A1\": invalid cell reference \" A1\""},
        {"Sheet1!A1 ", "invalid start of range \"A1 \": invalid cell reference \"A1 \""},
        {"Sheet1!", "invalid start of range \"\": invalid cell reference \"\""},
        {"Sheet1!A1:", "invalid end of range \"\": invalid cell reference \"\""},
        // The reference is quoted after the "$" removal, before upper-casing.
        {"Sheet1!$b$:C1", "invalid start of range \"$b$\": invalid cell reference \"b\""},
        {"Sheet1!1A", "invalid start of range \"1A\": invalid cell reference \"1A\""},
        // Digits are ASCII only (an Arabic-Indic one here).
        {"Sheet1!A\u0661", "invalid start of range \"A\u0661\": invalid cell reference \"A\u0661\""},
        // The user's text never acts as a format directive.
        {"Sheet1!%w", "invalid start of range \"%w\": invalid cell reference \"%w\""},
        // Numbers past 64 bits are refused rather than wrapped.
        {"S!A9223372036854775808", "invalid start of range \"A9223372036854775808\": invalid cell reference "
                                   "\"A9223372036854775808\""},
        {"S!A1:CRPXNLSKVLJFHH1", "invalid end of range \"CRPXNLSKVLJFHH1\": invalid cell reference "
                                 "\"CRPXNLSKVLJFHH1\""},
    };
    // ASSERT_FALSE comes first because error() is read only on a failed result.
    for (const auto& [address, message] : cases) {
        SCOPED_TRACE(address);
        auto r = ParseRange(address);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), message);
    }
}

// INT64_MAX fits as both row and column; the column letters here are one step below
// CRPXNLSKVLJFHH, which the refused cases show overflowing.
TEST(ParseRange, LargestNumbersFit) {
    auto r = ParseRange("S!A9223372036854775807:CRPXNLSKVLJFHG1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->endRow, INT64_MAX);
    EXPECT_EQ(r->endCol, INT64_MAX);
}

// AA follows Z (26 + 1 = 27) and AAA follows ZZ (26*26 + 26 = 702, then 703), so no letter stands
// for zero.
TEST(ParseRef, ColumnNumbers) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"A1", 1}, {"Z1", 26}, {"AA1", 27}, {"AZ1", 52}, {"BA1", 53}, {"ZZ1", 702}, {"AAA1", 703}, {"XFD1", 16384},
    };
    for (const auto& [ref, col] : cases) {
        auto r = parseRef(ref);
        ASSERT_TRUE(r) << ref;
        EXPECT_EQ(r->col, col) << ref;
        EXPECT_EQ(r->row, 1) << ref;
    }
}

TEST(FormatAddress, ColumnLettersRoundTrip) {
    // 20000 columns pass ZZZ at 18278, so the round trip covers the change to every letter count
    // from one to four.
    for (std::int64_t n = 1; n <= 20000; ++n) {
        // The arguments are sheet, start row, start column, end row, end column; equal ends give
        // the single-cell form.
        const std::string text = FormatAddress("S", 1, n, 1, n);
        auto r = ParseRange(text);
        ASSERT_TRUE(r) << text;
        ASSERT_EQ(r->startCol, n) << text;
    }
    // No letters for zero or less; the row is written as held.
    EXPECT_EQ(FormatAddress("S", 3, 0, 4, -2), "S!3:4");
    // A sheet name with a space comes out unquoted, which matches the parse stripping the quotes.
    EXPECT_EQ(FormatAddress("My Sheet", 1, 1, 20, 6), "My Sheet!A1:F20");
}

}  // namespace
}  // namespace tolvo::internal
