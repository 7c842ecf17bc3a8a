// Plumbing shared by the workbook commands: the client, running an
// operation in the client's mode, writing the service's bytes back, and the
// recalculation report.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "client/files.h"
#include "client/workbook.h"
#include "cmd/common/context.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace tolvo::cmd {

// The service client for a workbook command: credential and organisation
// resolved, stateless or files-backed as the flags, environment and saved
// session decide.
Result<client::Client> workbookClient(Context& ctx);

// Runs stateless(path) on a stateless client; on a files-backed one runs
// files(fileID, revisionID) on the file's uploaded revision, uploading it
// when needed and once more when the service has forgotten the revision.
// usedFileID (when given) receives the file id of the last attempt.
template <class Stateless, class Files>
auto runWorkbookOperation(client::Client& c, const std::string& path, Stateless&& stateless, Files&& files,
                          std::string* usedFileID = nullptr) -> decltype(stateless(path)) {
    if (c.stateless) return stateless(path);
    return client::withStaleRevisionRetry(c, path, [&](const std::string& fileID, const std::string& revisionID) {
        if (usedFileID) *usedFileID = fileID;
        return files(fileID, revisionID);
    });
}

// A workbook that a command sends and will replace with what comes back.
struct WriteBackTarget {
    std::string path;
    // What was sent; nothing when the file could not be read here (the
    // request then fails on it too).
    std::optional<fs::DocumentVersion> sent;
};

// Before anything is sent: refuses a workbook the user could not write
// ("writing updated file: open <path>: permission denied") and records its
// content.
Result<WriteBackTarget> prepareWriteBack(const std::string& path, const char* wrap = "writing updated file: %w");

// Why bytes cannot be the workbook at path ("empty", ...), or nothing when
// they can: they must start with a workbook signature, the zip-based one
// for .xlsm (a .xls or .xlsx name takes either, the extension repair
// renames the file to suit); zip-based bytes must be a whole archive.
std::optional<std::string> workbookBytesProblem(const std::string& path, std::string_view bytes);

// Replaces the workbook with the bytes the service returned, by the rules
// of fs::replaceDocument (permissions, owner, links kept; the old content
// whole until the new one is on disk), then repairs the extension for the
// format the bytes are in. Returns the path from now on. Bytes that are no
// workbook, or a workbook changed since it was sent, leave the file as it
// is: the bytes go to a new file beside it and the error names both.
Result<std::string> writeBackWorkbook(const WriteBackTarget& target, std::string_view bytes,
                                      std::ostream& err);
// The same with nothing recorded of what was sent: the file is not compared.
Result<std::string> writeBackWorkbook(const std::string& path, std::string_view bytes,
                                      std::ostream& err);

// Writes the workbook the service created to path, which must not exist
// (a new file, mode 0644 minus the umask), then repairs the extension.
// Bytes that are no workbook go to a new file beside path instead and the
// error names both.
Result<std::string> writeCreatedWorkbook(const std::string& path, std::string_view bytes,
                                         std::ostream& err);

// A kind of document the service returns whole: what its bytes must look
// like, and how a copy beside the user's file is named.
struct ReturnedDocumentKind {
    std::string_view noun;  // "workbook", "presentation"
    // Why bytes cannot be such a document at path, or nothing when they can.
    std::optional<std::string> (*problem)(const std::string& path, std::string_view bytes);
    // (stem, extension) of a copy beside path marked mark ("report.conflict", ".xlsx").
    std::pair<std::string, std::string> (*besideName)(const std::string& path, const std::string& mark,
                                                      std::string_view bytes);
};

extern const ReturnedDocumentKind kWorkbookDocument;
// Zip-based bytes only; copies keep the file's extension.
extern const ReturnedDocumentKind kPresentationDocument;

// The rules of writeBackWorkbook for any kind, without extension repair;
// errors come unwrapped. sent: compared first when given.
Status replaceReturnedDocument(const ReturnedDocumentKind& kind, const std::string& path,
                               const fs::DocumentVersion* sent, std::string_view bytes);
Status replaceReturnedDocument(const ReturnedDocumentKind& kind, const WriteBackTarget& target,
                               std::string_view bytes);
// The rules of writeCreatedWorkbook for any kind (a new file, mode 0644
// minus the umask), without extension repair; errors come unwrapped.
Status createReturnedDocument(const ReturnedDocumentKind& kind, const std::string& path, std::string_view bytes);

// What the service answered a write with: the document's bytes (base64)
// from a stateless client, the revision it saved from a files-backed one.
struct SavedDocument {
    std::optional<std::string_view> file;
    std::optional<std::string_view> revisionID;
    std::string_view fileID;  // the file the revision belongs to
};

// What a command calls each step when it fails ("decoding updated file: %w").
struct WriteBackSteps {
    const char* decoding;
    const char* downloading;
    // When set, a reply without what the client's mode writes back from is
    // an error with this text; otherwise there is nothing to write.
    const char* missingFile = nullptr;
    const char* missingRevision = nullptr;
};

// The steps of a workbook command's write-back.
inline constexpr WriteBackSteps kUpdatedWorkbookSteps{"decoding updated file: %w", "downloading updated file: %w"};

// Replaces the local document with bytes; returns its path from now on.
using DocumentWriter = std::function<Result<std::string>(std::string_view bytes)>;

// Brings what the service saved to the local document at path: from a
// stateless client the reply's bytes, from a files-backed one the saved
// revision, downloaded and then recorded in the revision cache as what the
// file holds. write does the replacing. Returns the path from now on (path
// itself when there was nothing to write).
Result<std::string> writeBackSaved(client::Client& api, const std::string& path, const SavedDocument& saved,
                                   const WriteBackSteps& steps, const DocumentWriter& write);

struct CalcOutputOptions {
    bool json = false;
    bool showTouched = false;
    bool verify = false;
};

// Prints a recalculation result (the workbook bytes are never printed) and
// returns ExitError 2 for formula errors, or, under verify, for changed
// values.
Status outputCalcResult(client::CalcResponse resp, const CalcOutputOptions& opts, std::ostream& out);

}  // namespace tolvo::cmd
