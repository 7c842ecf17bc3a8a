/*
 * Decides whether a .xls or .xlsx file's content matches its extension by reading its first bytes,
 * and renames the file to the other extension when it does not. Both public entry points run one
 * routine, which differs only in whether it first insists on a regular file and in the note it
 * prints. The signature test is kept apart from the file reading so that bytes already in memory
 * can be checked without a file.
 */
#include "cmd/common/extension_repair.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

const char* formatName(ExcelFormat f) { return f == ExcelFormat::OLE2 ? "OLE2" : "OOXML"; }

enum class Note { Input, Writeback };

// The result is the path to use from here on: the path itself when nothing changed, otherwise the
// renamed target.
Result<std::string> fixExtension(const std::string& path, std::ostream& err, Note note) {
    // Opening a FIFO would wait for a writer, and a device is no workbook.
    if (note == Note::Input) TRY(fs::checkRegularFile(path));
    std::string ext = fs::extension(path);
    std::string lower = text::toLower(ext);
    // The lower-cased extension is compared, so "BOOK.XLS" is handled too; any other extension
    // returns before the file is opened.
    if (lower != ".xls" && lower != ".xlsx") return path;

    TRY_ASSIGN(ExcelFormat format, detectExcelFormat(path));
    std::string target;
    if (lower == ".xls" && format == ExcelFormat::OOXML) {
        // For example, "book.xls" holding zip content becomes "book.xlsx".
        target = path + "x";
    } else if (lower == ".xlsx" && format == ExcelFormat::OLE2) {
        // The original extension is cut by its length, whatever its case, so "Book.XLSX" becomes
        // "Book.xls".
        target = path.substr(0, path.size() - ext.size()) + ".xls";
    } else {
        return path;
    }

    // This check gives the plain message early; the EEXIST branch below covers a target that
    // appears between this stat and the rename.
    struct stat st;
    if (::stat(target.c_str(), &st) == 0)
        return fail(fmt::format("cannot rename {} to {}: target already exists", fs::baseName(path),
                                fs::baseName(target)));
    if (auto renamed = fs::renameNoReplace(path, target); !renamed) {
        const auto* os = renamed.error().as<fs::OSError>();
        if (os && os->err == EEXIST)
            return fail(fmt::format("cannot rename {} to {}: target already exists", fs::baseName(path),
                                    fs::baseName(target)));
        return fail(std::move(renamed).error().wrap("renaming " + fs::baseName(path) + ": %w"));
    }

    // The note is written only once the rename has succeeded.
    if (note == Note::Input)
        err << "note: " << fs::baseName(path) << " is " << formatName(format) << " format \u2014 renamed to "
            << fs::baseName(target) << "\n";
    else
        err << "note: converted output saved as " << fs::baseName(target) << "\n";
    return target;
}

}  // namespace

ExcelFormat excelFormatOf(std::string_view content) {
    // Fewer than four bytes cannot hold either signature.
    if (content.size() < 4) return ExcelFormat::Unknown;
    if (content.starts_with("\xD0\xCF\x11\xE0")) return ExcelFormat::OLE2;
    if (content.starts_with("PK\x03\x04")) return ExcelFormat::OOXML;
    return ExcelFormat::Unknown;
}

Result<ExcelFormat> detectExcelFormat(const std::string& path) {
    // Not blocking: a FIFO put in the file's place since it was checked
    // reads as empty instead of waiting for a writer.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(fs::osError("open", path, errno));
    unsigned char buf[8];
    ssize_t n;
    // A read interrupted by a signal is retried. There is one read only, so a read that returns
    // fewer than four bytes gives Unknown.
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fs::osError("read", path, errno));
    // An empty file is an error, not Unknown.
    if (n == 0) return fail("EOF");
    return excelFormatOf(std::string_view(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)));
}

Result<std::string> fixExcelExtension(const std::string& path, std::ostream& err) {
    return fixExtension(path, err, Note::Input);
}

Result<std::string> fixWritebackExtension(const std::string& path, std::ostream& err) {
    return fixExtension(path, err, Note::Writeback);
}

}  // namespace tolvo::cmd
