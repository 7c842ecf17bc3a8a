// Workbook format detection and extension repair. The service and the
// content type sent with a workbook go by its extension, and workbooks are
// often misnamed (zip-based content in a .xls, compound-document content in
// a .xlsx), so the workbook commands rename such files before sending them
// and after writing bytes the service returned.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::cmd {

enum class ExcelFormat {
    Unknown,  // fewer than 4 bytes, or another signature
    OLE2,     // D0 CF 11 E0: the older compound-document workbook
    OOXML,    // "PK" 03 04: the zip-based workbook
};

// The format by the first four bytes of content.
ExcelFormat excelFormatOf(std::string_view content);

// The format by the file's first four bytes. An empty file fails with "EOF".
Result<ExcelFormat> detectExcelFormat(const std::string& path);

// For a .xls or .xlsx path (any letter case) whose content is of the other
// format: renames the file (report.xls -> report.xlsx, report.xlsx ->
// report.xls), writes a "note: " line to err and returns the new path.
// Otherwise returns path unchanged; the content of other extensions is never
// examined. An existing target is never overwritten, even one that appears
// while the file is renamed. As the first step of every workbook command it
// also refuses a path that leads to anything but a regular file (a device,
// a FIFO, a folder), before anything is opened or sent.
Result<std::string> fixExcelExtension(const std::string& path, std::ostream& err);
// The same after a write-back, with the note for converted output.
Result<std::string> fixWritebackExtension(const std::string& path, std::ostream& err);

}  // namespace tolvo::cmd
