/*
 * Checks, writes and reports what the service returns to workbook and presentation commands. A
 * ReturnedDocumentKind pairs a byte check with a naming rule for copies. replaceReturnedDocument
 * and createReturnedDocument run that check first; rejected bytes, or a file changed since it was
 * sent, leave the user's file alone, put the bytes in a new file beside it, and fail with an error
 * naming both. The workbook wrappers add context to errors and then repair the extension.
 * writeBackSaved chooses the bytes by client mode and records a downloaded revision in the cache
 * only after the write succeeds.
 */
#include "cmd/common/workbook.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cmd/common/credentials.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/output.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/json/writer.h"
#include "platform/sniff.h"
#include "platform/text.h"

namespace tolvo::cmd {

// A failed resolveAuth returns here, before any client exists; otherwise its token and
// organisation id build the client.
Result<client::Client> workbookClient(Context& ctx) {
    TRY_ASSIGN(ResolvedAuth auth, resolveAuth(ctx));
    return newAPIClient(ctx, auth.token, auth.orgID);
}

Result<WriteBackTarget> prepareWriteBack(const std::string& path, const char* wrap) {
    // Type and writability are checked before anything is recorded, and wrap frames only the
    // writability failure. A version that cannot be read leaves sent empty instead of failing.
    TRY(fs::checkRegularFile(path));
    TRY(fs::checkWritable(path), wrap);
    WriteBackTarget target{path, std::nullopt};
    if (auto version = fs::readDocumentVersion(path)) target.sent = std::move(*version);
    return target;
}

namespace {

// Zip-based bytes must be a whole archive: the signature alone lets a cut
// or foreign reply through to replace the user's file.
std::optional<std::string> wholeZipProblem(std::string_view bytes) {
    if (auto problem = sniff::zipArchiveProblem(bytes)) return "not a whole zip archive: " + *problem;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> workbookBytesProblem(const std::string& path, std::string_view bytes) {
    // The checks run in order: empty, no signature, a non-zip format under .xlsm, then zip
    // completeness. For example, OLE2 bytes for "Book.XLSM" lower-case to ".xlsm" and give "not
    // zip-based, as .xlsm requires", while OLE2 bytes for "Book.xlsx" pass and are left to the
    // extension repair.
    if (bytes.empty()) return "empty";
    ExcelFormat format = excelFormatOf(bytes);
    if (format == ExcelFormat::Unknown) return "no workbook signature";
    if (format != ExcelFormat::OOXML && text::toLower(fs::extension(path)) == ".xlsm")
        return "not zip-based, as .xlsm requires";
    if (format == ExcelFormat::OOXML) return wholeZipProblem(bytes);
    return std::nullopt;
}

namespace {

// The name for a workbook beside path: "report.xlsx" gives "report<mark>"
// and the extension the bytes' format goes by.
std::pair<std::string, std::string> besideName(const std::string& path, const std::string& mark,
                                               std::string_view bytes) {
    std::string ext = fs::extension(path);
    // The mark replaces the extension: "report.xlsx" with ".conflict" gives the stem
    // "report.conflict".
    std::string stem = path.substr(0, path.size() - ext.size()) + mark;
    std::string lower = text::toLower(ext);
    ExcelFormat format = excelFormatOf(bytes);
    // These operate on the original extension, so its case is kept: ".xls" with OOXML bytes
    // becomes ".xlsx", ".XLS" becomes ".XLSx", and ".xlsx" with OLE2 bytes becomes ".xls".
    if (lower == ".xls" && format == ExcelFormat::OOXML) ext += "x";
    if (lower == ".xlsx" && format == ExcelFormat::OLE2) ext = ext.substr(0, ext.size() - 1);
    return {stem, ext};
}

// Presentation copies ignore the bytes and always keep the file's own extension.
std::pair<std::string, std::string> sameExtension(const std::string& path, const std::string& mark,
                                                  std::string_view) {
    std::string ext = fs::extension(path);
    return {path.substr(0, path.size() - ext.size()) + mark, ext};
}

std::optional<std::string> presentationBytesProblem(const std::string&, std::string_view bytes) {
    if (bytes.empty()) return "empty";
    // Unlike workbooks, presentations accept zip-based bytes only, whatever the file name.
    if (excelFormatOf(bytes) != ExcelFormat::OOXML) return "not zip-based";
    return wholeZipProblem(bytes);
}

// Bytes that are no document of the kind: saved beside path under a name that says so.
Error rejectBytes(const ReturnedDocumentKind& kind, const std::string& path, std::string_view bytes,
                  const std::string& problem, const std::string& kept) {
    std::string noun(kind.noun);
    std::string head = "the returned content is not a " + noun + " (" + problem + "); " + path + " " + kept;
    // The copy is named path plus ".not-a-" plus the noun with no extension, for example
    // "report.xlsx.not-a-workbook". The message reports the name saveBeside returns.
    auto aside = fs::saveBeside(path, path + ".not-a-" + noun, "", bytes);
    if (!aside) return Error(head + ", and saving the content beside it failed: " + aside.error().text());
    return Error(head + ", the content is in " + *aside);
}

Result<std::string> writeBack(const std::string& path, const fs::DocumentVersion* sent, std::string_view bytes,
                              std::ostream& err) {
    // Shares the wrapping and extension repair of the target overload of writeBackWorkbook, but
    // takes a raw version pointer; nullptr skips the comparison.
    TRY(replaceReturnedDocument(kWorkbookDocument, path, sent, bytes), "writing updated file: %w");
    return fixWritebackExtension(path, err);
}

}  // namespace

const ReturnedDocumentKind kWorkbookDocument{"workbook", workbookBytesProblem, besideName};
const ReturnedDocumentKind kPresentationDocument{"presentation", presentationBytesProblem, sameExtension};

Status replaceReturnedDocument(const ReturnedDocumentKind& kind, const std::string& path,
                               const fs::DocumentVersion* sent, std::string_view bytes) {
    // Rejected bytes never reach fs::replaceDocument, so the user's file is not touched.
    if (auto problem = kind.problem(path, bytes)) return fail(rejectBytes(kind, path, bytes, *problem, "is unchanged"));
    auto replaced = fs::replaceDocument(path, bytes, {.unchangedSince = sent});
    if (!replaced) {
        // Only a DocumentChanged failure becomes a conflict copy; every other failure passes
        // through unwrapped.
        if (!replaced.error().is<fs::DocumentChanged>()) return fail(std::move(replaced).error());
        // Someone saved their own edits meanwhile: theirs stay, ours go beside.
        std::string noun(kind.noun);
        std::string head = replaced.error().causeText() + "; it is left as it is";
        // The kind decides the copy's name. For instance, a workbook "report.xls" receiving OOXML
        // bytes is saved as "report.conflict.xlsx".
        auto [stem, ext] = kind.besideName(path, ".conflict", bytes);
        auto aside = fs::saveBeside(path, stem, ext, bytes);
        if (!aside)
            return fail(Error(head + ", and saving the new " + noun + " beside it failed: " + aside.error().text()));
        return fail(Error(head + ", the new " + noun + " is in " + *aside));
    }
    return {};
}

Status replaceReturnedDocument(const ReturnedDocumentKind& kind, const WriteBackTarget& target,
                               std::string_view bytes) {
    if (!target.sent) {
        // Nothing to compare with: whatever is there now may be newer.
        fs::DocumentVersion none{.size = ~std::uint64_t(0), .sha256 = {}};
        return replaceReturnedDocument(kind, target.path, &none, bytes);
    }
    return replaceReturnedDocument(kind, target.path, &*target.sent, bytes);
}

Status createReturnedDocument(const ReturnedDocumentKind& kind, const std::string& path, std::string_view bytes) {
    if (auto problem = kind.problem(path, bytes)) return fail(rejectBytes(kind, path, bytes, *problem, "was not created"));
    // The kind check runs first; accepted bytes go to a new file with mode 0644, which the header
    // notes is reduced by the umask.
    return fs::createDocument(path, bytes, 0644);
}

Result<std::string> writeBackWorkbook(const WriteBackTarget& target, std::string_view bytes, std::ostream& err) {
    TRY(replaceReturnedDocument(kWorkbookDocument, target, bytes), "writing updated file: %w");
    // The extension repair runs only after a successful replace and may return a renamed path.
    return fixWritebackExtension(target.path, err);
}

Result<std::string> writeBackWorkbook(const std::string& path, std::string_view bytes, std::ostream& err) {
    // A nullptr version means the file on disk is not compared with what was sent.
    return writeBack(path, nullptr, bytes, err);
}

Result<std::string> writeCreatedWorkbook(const std::string& path, std::string_view bytes, std::ostream& err) {
    TRY(createReturnedDocument(kWorkbookDocument, path, bytes), "writing created file: %w");
    return fixWritebackExtension(path, err);
}

Result<std::string> writeBackSaved(client::Client& api, const std::string& path, const SavedDocument& saved,
                                   const WriteBackSteps& steps, const DocumentWriter& write) {
    if (api.stateless) {
        if (!saved.file) {
            // With no missingFile text, a reply without bytes is not an error: the path comes back
            // unchanged and nothing is written.
            if (steps.missingFile) return fail(steps.missingFile);
            return path;
        }
        // A base64 decoding failure is wrapped with steps.decoding.
        TRY_ASSIGN(std::string bytes, base64::decode(*saved.file), steps.decoding);
        return write(bytes);
    }
    if (!saved.revisionID) {
        if (steps.missingRevision) return fail(steps.missingRevision);
        return path;
    }
    // Copied into owned strings because SavedDocument holds only views.
    const std::string fileID(saved.fileID), revisionID(*saved.revisionID);
    TRY_ASSIGN(std::string bytes, client::DownloadFileContent(api, fileID, revisionID), steps.downloading);
    TRY_ASSIGN(std::string written, write(bytes));
    // The cache is keyed by the path the write returned, which may be renamed. If the cache update
    // fails, the command fails even though the file has already been replaced.
    TRY(client::UpdateCachedRevision(api, written, fileID, revisionID, bytes), "updating local cache: %w");
    return written;
}

Status outputCalcResult(client::CalcResponse resp, const CalcOutputOptions& opts, std::ostream& out) {
    // An absent error list counts as zero errors.
    const std::size_t errorCount = resp.errors ? resp.errors->size() : 0;
    const std::size_t changedCount = resp.changed.size();
    // For example, 0 errors and 3 changed cells give exit 2 under verify and exit 0 without it.
    const bool findings = errorCount != 0 || (opts.verify && changedCount != 0);

    if (opts.json) {
        // Drops the workbook bytes so they never appear in the JSON.
        resp.file.reset();
        TRY(json::jsonEmitTo(out, [&resp](json::Emitter& e) { resp.emitJSON(e); }));
        return findings ? Status(exitWith(2)) : Status();
    }

    // This static empty list lets errors be a reference in both cases without copying the
    // response's list.
    static const std::vector<client::CellError> noErrors;
    const auto& errors = resp.errors ? *resp.errors : noErrors;
    const std::size_t touchedCount = resp.touched ? resp.touched->size() : 0;
    auto detail = [](const client::CellError& e) {
        return e.detail ? " \u2190 " + text::visible(*e.detail) : std::string();
    };

    if (opts.showTouched) {
        std::map<std::string, const client::CellError*> firstError;
        // emplace keeps the first error for each address, so later errors at the same address are
        // not shown.
        for (const auto& e : errors) firstError.emplace(e.address, &e);
        // The map's order is byte-wise: Sheet1!A10 before Sheet1!A2.
        if (resp.touched) {
            for (const auto& [address, cell] : *resp.touched) {
                out << text::padRight(text::visible(address), 20) << " "
                    << text::padRight(text::visible(cell.formula.value_or("")), 30) << " ";
                if (auto it = firstError.find(address); it != firstError.end())
                    out << text::visible(it->second->code) << detail(*it->second);
                else
                    out << text::visible(cell.value, true);  // a text cell may hold line breaks
                out << "\n";
            }
        }
        out << "\n" << touchedCount << " cells recalculated, " << changedCount << " changed";
        if (errorCount != 0) out << ", " << countOf(static_cast<std::int64_t>(errorCount), "error");
        out << "\n";
    } else if (errorCount != 0) {
        out << countOf(static_cast<std::int64_t>(errorCount), "error") << ":\n";
        for (const auto& e : errors)
            out << "  " << text::padRight(text::visible(e.address), 20) << " " << text::visible(e.formula.value_or(""))
                << "  " << text::visible(e.code) << detail(e) << "\n";
    } else {
        out << touchedCount << " cells recalculated, 0 errors, " << changedCount << " changed\n";
    }

    if (opts.verify) {
        out << "\nChanged (" << changedCount << "):\n";
        // Sorted byte-wise, in the same order as the touched map.
        std::vector<std::string> changed = resp.changed;
        std::sort(changed.begin(), changed.end());
        for (const auto& address : changed) out << "  " << text::visible(address) << "\n";
        if (changed.empty()) out << "  (none)\n";
    }
    // Returns the same exit status as the JSON branch.
    return findings ? Status(exitWith(2)) : Status();
}

}  // namespace tolvo::cmd
