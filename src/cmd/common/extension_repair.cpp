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

Result<std::string> fixExtension(const std::string& path, std::ostream& err, Note note) {
    std::string ext = fs::extension(path);
    std::string lower = text::toLower(ext);
    if (lower != ".xls" && lower != ".xlsx") return path;

    TRY_ASSIGN(ExcelFormat format, detectExcelFormat(path));
    std::string target;
    if (lower == ".xls" && format == ExcelFormat::OOXML) {
        target = path + "x";
    } else if (lower == ".xlsx" && format == ExcelFormat::OLE2) {
        target = path.substr(0, path.size() - ext.size()) + ".xls";
    } else {
        return path;
    }

    struct stat st;
    if (::stat(target.c_str(), &st) == 0)
        return fail(fmt::format("cannot rename {} to {}: target already exists", fs::baseName(path),
                                fs::baseName(target)));
    if (::rename(path.c_str(), target.c_str()) != 0)
        return fail(fs::osError("rename", path + " " + target, errno).wrap("renaming " + fs::baseName(path) + ": %w"));

    if (note == Note::Input)
        err << "note: " << fs::baseName(path) << " is " << formatName(format) << " format \u2014 renamed to "
            << fs::baseName(target) << "\n";
    else
        err << "note: converted output saved as " << fs::baseName(target) << "\n";
    return target;
}

}  // namespace

Result<ExcelFormat> detectExcelFormat(const std::string& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fs::osError("open", path, errno));
    unsigned char buf[8];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fs::osError("read", path, errno));
    if (n == 0) return fail("EOF");
    if (n < 4) return ExcelFormat::Unknown;
    if (buf[0] == 0xD0 && buf[1] == 0xCF && buf[2] == 0x11 && buf[3] == 0xE0) return ExcelFormat::OLE2;
    if (buf[0] == 'P' && buf[1] == 'K' && buf[2] == 0x03 && buf[3] == 0x04) return ExcelFormat::OOXML;
    return ExcelFormat::Unknown;
}

Result<std::string> fixExcelExtension(const std::string& path, std::ostream& err) {
    return fixExtension(path, err, Note::Input);
}

Result<std::string> fixWritebackExtension(const std::string& path, std::ostream& err) {
    return fixExtension(path, err, Note::Writeback);
}

}  // namespace tolvo::cmd
