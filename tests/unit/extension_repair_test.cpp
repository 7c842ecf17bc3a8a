// Extension repair of misnamed workbooks, and the write-back that replaces a
// workbook with the service's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/common/extension_repair.h"
#include "cmd/common/workbook.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

namespace stdfs = std::filesystem;

// Eight leading bytes that the repair treats as OLE2 content, judging by the notes the cases
// expect; the explicit length keeps every byte.
const std::string kOLE2("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
// Eight leading bytes treated as OOXML (zip) content; the explicit length keeps the zero bytes,
// where a C-string constructor would stop at the first one.
const std::string kOOXML("PK\x03\x04\x14\x00\x06\x00", 8);

using test::TempDir;
using test::readAll;
using test::writeFile;

TEST(ExcelExtension, Repair) {
    struct Case {
        const char* name;
        const char* file;              // created with content unless content is null
        const char* content;           // null: file not created
        std::size_t size;              // bytes of content
        const char* existing;          // another file present beforehand, or null
        std::string want;              // returned name (relative), or "" on error
        std::string note;              // standard error
        std::string err;               // error text ("%s" is the folder)
    };
    // A null content means no file is made: macro.xlsm still succeeds because .xlsm is never
    // opened, while the missing gone.xls fails at open. A 4-byte OOXML prefix still counts as a
    // match, but 3 bytes of OLE2 are too few to judge and leave the name alone.
    const Case cases[] = {
        {"zip content in .xls", "report.xls", kOOXML.data(), 8, nullptr, "report.xlsx",
         "note: report.xls is OOXML format \u2014 renamed to report.xlsx\n", ""},
        {"compound content in .xlsx", "report.xlsx", kOLE2.data(), 8, nullptr, "report.xls",
         "note: report.xlsx is OLE2 format \u2014 renamed to report.xls\n", ""},
        {"upper case .XLS keeps its letters", "REPORT.XLS", kOOXML.data(), 8, nullptr, "REPORT.XLSx",
         "note: REPORT.XLS is OOXML format \u2014 renamed to REPORT.XLSx\n", ""},
        {"upper case .XLSX", "REPORT.XLSX", kOLE2.data(), 8, nullptr, "REPORT.xls",
         "note: REPORT.XLSX is OLE2 format \u2014 renamed to REPORT.xls\n", ""},
        {"matching .xls", "old.xls", kOLE2.data(), 8, nullptr, "old.xls", "", ""},
        {"matching .xlsx", "new.xlsx", kOOXML.data(), 4, nullptr, "new.xlsx", "", ""},
        {"three bytes", "short.xlsx", kOLE2.data(), 3, nullptr, "short.xlsx", "", ""},
        {"a text file", "notes.xlsx", "hello, world", 12, nullptr, "notes.xlsx", "", ""},
        {".xlsm is never examined", "macro.xlsm", nullptr, 0, nullptr, "macro.xlsm", "", ""},
        {".csv is never examined", "data.csv", kOLE2.data(), 8, nullptr, "data.csv", "", ""},
        {"no extension in the final element", "book.xls/sheet", kOOXML.data(), 8, nullptr, "book.xls/sheet", "", ""},
        {"empty file", "empty.xlsx", "", 0, nullptr, "", "", "EOF"},
        {"missing file", "gone.xls", nullptr, 0, nullptr, "", "", "open %s/gone.xls: no such file or directory"},
        {"existing target is never overwritten", "report.xls", kOOXML.data(), 8, "report.xlsx", "", "",
         "cannot rename report.xls to report.xlsx: target already exists"},
    };
    for (const auto& c : cases) {
        // A fresh temporary folder per case keeps one case's renamed files from meeting the next.
        TempDir t;
        std::string path = t / c.file;
        // Built with the case's size, so embedded zero bytes and the shortened 4- or 3-byte
        // prefixes are kept exactly.
        std::string content = c.content ? std::string(c.content, c.size) : "";
        if (c.content) writeFile(path, content);
        if (c.existing) writeFile(t / c.existing, "keep me");
        std::ostringstream err;
        auto got = fixExcelExtension(path, err);
        // The note is compared on success and failure alike; every failing case expects no note.
        EXPECT_EQ(err.str(), c.note) << c.name;
        if (c.err.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            // On success the result is the path inside the folder, renamed or not, and the bytes
            // must survive the rename unchanged.
            EXPECT_EQ(*got, t / c.want) << c.name;
            if (c.content) {
                EXPECT_EQ(readAll(*got), content) << c.name;
            }
            // A rename must move the file, not copy it, so the old name is gone.
            if (*got != path) {
                EXPECT_FALSE(stdfs::exists(path)) << c.name;
            }
        } else {
            ASSERT_FALSE(got) << c.name;
            std::string want = c.err;
            // The expected text names the absolute folder, which is only known at run time, so %s
            // is replaced with it.
            if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, t.path.string());
            EXPECT_EQ(got.error().text(), want) << c.name;
            // A failed repair leaves the original content where it was.
            if (c.content) {
                EXPECT_EQ(readAll(path), content) << c.name;
            }
            // The file already at the target name keeps its content: the repair refuses rather
            // than overwrite it.
            if (c.existing) {
                EXPECT_EQ(readAll(t / c.existing), "keep me") << c.name;
            }
        }
    }
}

// The write-back variant renames the same way but reports it with its own note, naming only the
// new file's base name.
TEST(ExcelExtension, WritebackNote) {
    TempDir t;
    writeFile(t / "book.xls", kOOXML);
    std::ostringstream err;
    auto got = fixWritebackExtension(t / "book.xls", err);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, t / "book.xlsx");
    EXPECT_EQ(err.str(), "note: converted output saved as book.xlsx\n");
}

// writeBackWorkbook runs five times on one err stream whose notes are not checked here; each part
// uses its own file.
TEST(WriteBack, KeepsModeAndLinkAndRepairsTheName) {
    TempDir t;
    // The replacement bytes: a whole zip archive with one entry, so .xlsx names keep their
    // extension.
    const std::string saved = test::zipOf("<workbook/>", "xl/workbook.xml");
    // A private workbook stays private.
    writeFile(t / "private.xlsx", "old");
    ::chmod((t / "private.xlsx").c_str(), 0600);
    std::ostringstream err;
    auto got = writeBackWorkbook(t / "private.xlsx", saved, err);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(readAll(t / "private.xlsx"), saved);
    struct stat st;
    ASSERT_EQ(::stat((t / "private.xlsx").c_str(), &st), 0);
    // The mask 07777 keeps the permission bits plus setuid, setgid and sticky, so the replaced
    // file must match 0600 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Through a link the document it points to is replaced; the link stays.
    writeFile(t / "real/data.xlsx", "old");
    // create_symlink takes the target first; the link lives in the folder while its document sits
    // under real/.
    stdfs::create_symlink(t / "real/data.xlsx", t / "link.xlsx");
    got = writeBackWorkbook(t / "link.xlsx", saved, err);
    ASSERT_TRUE(got) << got.error().text();
    // The write goes to the file the link points at, and the link itself stays a link.
    EXPECT_TRUE(stdfs::is_symlink(t / "link.xlsx"));
    EXPECT_EQ(readAll(t / "real/data.xlsx"), saved);

    // Converted output gets the new format's name.
    writeFile(t / "legacy.xls", kOLE2);
    // The old file holds OLE2 bytes but the new bytes are a zip, so the written file takes .xlsx
    // and the .xls is removed.
    got = writeBackWorkbook(t / "legacy.xls", saved, err);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, t / "legacy.xlsx");
    EXPECT_EQ(readAll(t / "legacy.xlsx"), saved);
    EXPECT_FALSE(stdfs::exists(t / "legacy.xls"));

    // A write that fails (a full disk; permission bits would not bind
    // root): the workbook is untouched and nothing is left behind.
    writeFile(t / "ro/book.xlsx", "original");
    {
        // File writes fail while this guard lives; the braces end it before the checks read files
        // back.
        test::NoFileWrites full;
        got = writeBackWorkbook(t / "ro/book.xlsx", saved, err);
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("writing updated file: ")) << got.error().text();
    EXPECT_EQ(readAll(t / "ro/book.xlsx"), "original");
    // A single entry left in ro/ means no temporary file from the failed write survived.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "ro"), stdfs::directory_iterator()), 1);

    // Bytes that only start like a workbook: kept beside it, the workbook untouched.
    writeFile(t / "cut.xlsx", "original");
    // Dropping the last byte leaves the start of a zip without its end-of-central-directory
    // record.
    got = writeBackWorkbook(t / "cut.xlsx", saved.substr(0, saved.size() - 1), err);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "writing updated file: the returned content is not a workbook (not a whole zip archive: no end of "
              "central directory record); " + (t / "cut.xlsx") + " is unchanged, the content is in " +
                  (t / "cut.xlsx.not-a-workbook"));
    EXPECT_EQ(readAll(t / "cut.xlsx"), "original");
    // The rejected bytes are kept byte for byte under the original name plus .not-a-workbook,
    // while the workbook keeps its old content.
    EXPECT_EQ(readAll(t / "cut.xlsx.not-a-workbook"), saved.substr(0, saved.size() - 1));
}

}  // namespace
}  // namespace tolvo::cmd
