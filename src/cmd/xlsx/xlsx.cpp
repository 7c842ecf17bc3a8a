/*
 * Builds the `xlsx` command group and attaches each leaf to it. The group owns flags such as
 * --json, which the leaves read back from the shared context.
 */
#include "cmd/xlsx/xlsx.h"

namespace tolvo::cmd {

namespace {

// This is help text only; the leaves actually registered are the five calls below.
const char* kXlsxLong =
    "Operate on Excel workbooks (.xls, .xlsx, .xlsm).\n"
    "\n"
    "Commands:\n"
    "  calc   Recalculate formulas, update cached values, or run non-mutating verification with --verify.\n"
    "  exec   Execute JavaScript against existing workbooks or create new .xlsx files with --create.\n"
    "  lint   Run semantic workbook checks and report diagnostics.\n"
    "  render Render a sheet range as PNG or WebP.\n"
    "  rpc    Run newline-delimited xlsx RPC over stdio.\n"
    "\n"
    "Output:\n"
    "  default  Human-friendly summaries\n"
    "  --json   Raw JSON responses for automation\n"
    "\n"
    "Examples:\n"
    "  tolvo xlsx calc report.xlsx\n"
    "  tolvo xlsx exec report.xlsx --expr 'await xlsx.readCell(wb, \"Summary!A1\")'\n"
    "  tolvo xlsx rpc report.xlsx\n"
    "  tolvo xlsx --json lint report.xlsx\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:F20\"";

}  // namespace

void addXlsxCommand(cli::Command& root, Context& ctx) {
    // Passing &ctx.groupFlags makes flags given at group level land where lint and render read
    // them.
    auto& group = root.add(newGroup("xlsx", "Spreadsheet commands", kXlsxLong, &ctx.groupFlags));
    addXlsxCalcCommand(group, ctx);
    addXlsxExecCommand(group, ctx);
    addXlsxLintCommand(group, ctx);
    addXlsxRenderCommand(group, ctx);
    addXlsxRPCCommand(group, ctx);
}

}  // namespace tolvo::cmd
