/*
 * Defines xlsx calc, which recalculates a workbook through the service and, unless --verify is
 * set, writes the recalculated bytes back over the file before printing. runCalc corrects the
 * extension, builds the query and records the write-back target. It then runs the operation by
 * path or by uploaded file and revision, writes back, and prints.
 */
#include <memory>
#include <string>
#include <vector>

#include "client/files.h"
#include "client/workbook.h"
#include "cmd/xlsx/xlsx.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {

namespace {

// Each -r value becomes one entry of ranges, all sent under the address key.
struct CalcOptions {
    std::vector<std::string> ranges;
    bool showTouched = false;
    bool verify = false;
};

const char* const kCalcLong =
    "Recalculate formulas and update cached values in a workbook file.\n"
    "\n"
    "Behavior:\n"
    "  - By default, the workbook at <file> is overwritten with updated cached values.\n"
    "  - With --verify, the workbook at <file> is not modified.\n"
    "  - By default, output shows errors only.\n"
    "  - Use --show-touched to print touched cells with computed values.\n"
    "  - With one or more --range values, recalculation is seeded from those ranges;\n"
    "    downstream dependents are still recalculated.\n"
    "  - Returns exit code 2 when formula errors are found.\n"
    "  - With --verify, returns exit code 2 when formula errors are found or any computed value changes.\n"
    "\n"
    "Use --json for machine-readable results.\n"
    "\n"
    "Examples:\n"
    "  tolvo xlsx calc report.xlsx\n"
    "  tolvo xlsx calc report.xlsx -r \"Sheet1!B1:B20\"\n"
    "  tolvo xlsx calc report.xlsx -r \"Sheet1!B1:B20\" -r \"Summary!A1:H10\"\n"
    "  tolvo xlsx calc report.xlsx --show-touched\n"
    "  tolvo xlsx calc report.xlsx --verify";

Status runCalc(Context& ctx, cli::Command& c, const cli::Args& args, const CalcOptions& opts) {
    c.silenceUsage = true;
    // Every later step uses the path returned here, not the raw argument.
    TRY_ASSIGN(std::string path, fixExcelExtension(args[0], ctx.err()));

    client::MultiParams params;
    // All ranges go under the single address key, in the order given.
    if (!opts.ranges.empty()) params["address"] = opts.ranges;
    if (opts.verify) params["verify"] = {"true"};

    // Checked and recorded before anything is sent, so that newer edits
    // are never overwritten by the result.
    WriteBackTarget target{path, std::nullopt};
    if (!opts.verify) {
        TRY_ASSIGN(target, prepareWriteBack(path));
    }
    TRY_ASSIGN(client::Client api, workbookClient(ctx));

    // Receives the file ID from runWorkbookOperation and goes to writeBackSaved together with the
    // reply's file and revision.
    std::string fileID;
    TRY_ASSIGN(client::CalcResponse resp,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::Calc(api, p, params); },
                   [&](const std::string& id, const std::string& revisionID) {
                       return client::FilesCalc(api, id, revisionID, params);
                   },
                   &fileID));

    // Written back before anything is printed, and only once the new bytes
    // are whole: the old workbook stays until they replace it.
    if (!opts.verify) {
        // The bytes reach disk only through writeBackWorkbook with the target recorded earlier;
        // path takes whatever writeBackSaved returns.
        TRY_ASSIGN(path, writeBackSaved(api, path, {resp.file, resp.revisionID, fileID},
                                        kUpdatedWorkbookSteps,
                                        [&](std::string_view bytes) { return writeBackWorkbook(target, bytes, ctx.err()); }));
    }
    // The output format follows the group-level --json flag, not one of calc's own.
    return outputCalcResult(std::move(resp), {ctx.groupFlags.json, opts.showTouched, opts.verify}, ctx.out());
}

}  // namespace

void addXlsxCalcCommand(cli::Command& xlsx, Context& ctx) {
    auto opts = std::make_shared<CalcOptions>();
    auto c = std::make_unique<cli::Command>(
        "calc <file>", "Recalculate formulas; use --verify for non-mutating checks", kCalcLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kWorkbookExtensions;
    auto& f = c->flags();
    f.stringArrayVar(&opts->ranges, "range", "r", "Sheet-qualified range to seed recalculation from (repeatable)");
    f.boolVar(&opts->showTouched, "show-touched", "", false, "Print touched cells with formulas and computed values");
    f.boolVar(&opts->verify, "verify", "", false,
              "Check consistency only: do not overwrite the workbook; exit 2 if errors exist or any values changed");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runCalc(ctx, cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
