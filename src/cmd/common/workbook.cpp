#include "cmd/common/workbook.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cmd/common/credentials.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/output.h"
#include "platform/fs.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

Result<client::Client> workbookClient() {
    TRY_ASSIGN(resolvedAuth auth, resolveAuth());
    return newAPIClient(auth.token, auth.orgID);
}

Result<std::string> writeBackWorkbook(const std::string& path, std::string_view bytes, std::ostream& err) {
    TRY(fs::replaceFileAtomic(path, bytes, 0644), "writing updated file: %w");
    return fixWritebackExtension(path, err);
}

Status outputCalcResult(client::CalcResponse resp, const CalcOutputOptions& opts, std::ostream& out) {
    const std::size_t errorCount = resp.Errors ? resp.Errors->size() : 0;
    const std::size_t changedCount = resp.Changed.size();
    const bool findings = errorCount != 0 || (opts.verify && changedCount != 0);

    if (opts.json) {
        resp.File.reset();
        TRY(json::jsonPrintTo(out, resp.toJSON()));
        return findings ? Status(exitWith(2)) : Status();
    }

    static const std::vector<client::CellError> noErrors;
    const auto& errors = resp.Errors ? *resp.Errors : noErrors;
    const std::size_t touchedCount = resp.Touched ? resp.Touched->size() : 0;
    auto detail = [](const client::CellError& e) {
        return e.Detail ? " \u2190 " + text::visible(*e.Detail) : std::string();
    };

    if (opts.showTouched) {
        std::map<std::string, const client::CellError*> firstError;
        for (const auto& e : errors) firstError.emplace(e.Address, &e);
        // The map's order is byte-wise: Sheet1!A10 before Sheet1!A2.
        if (resp.Touched) {
            for (const auto& [address, cell] : *resp.Touched) {
                out << text::padRight(text::visible(address), 20) << " "
                    << text::padRight(text::visible(cell.Formula.value_or("")), 30) << " ";
                if (auto it = firstError.find(address); it != firstError.end())
                    out << text::visible(it->second->Code) << detail(*it->second);
                else
                    out << text::visible(cell.Value, true);  // a text cell may hold line breaks
                out << "\n";
            }
        }
        out << "\n" << touchedCount << " cells recalculated, " << changedCount << " changed";
        if (errorCount != 0) out << ", " << countOf(static_cast<std::int64_t>(errorCount), "error");
        out << "\n";
    } else if (errorCount != 0) {
        out << countOf(static_cast<std::int64_t>(errorCount), "error") << ":\n";
        for (const auto& e : errors)
            out << "  " << text::padRight(text::visible(e.Address), 20) << " " << text::visible(e.Formula.value_or(""))
                << "  " << text::visible(e.Code) << detail(e) << "\n";
    } else {
        out << touchedCount << " cells recalculated, 0 errors, " << changedCount << " changed\n";
    }

    if (opts.verify) {
        out << "\nChanged (" << changedCount << "):\n";
        std::vector<std::string> changed = resp.Changed;
        std::sort(changed.begin(), changed.end());
        for (const auto& address : changed) out << "  " << text::visible(address) << "\n";
        if (changed.empty()) out << "  (none)\n";
    }
    return findings ? Status(exitWith(2)) : Status();
}

}  // namespace tolvo::cmd
