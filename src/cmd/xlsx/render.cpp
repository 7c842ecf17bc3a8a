/*
 * Registers the `xlsx render` leaf, which turns a sheet-qualified range into an image through the
 * workbook render API. runRender checks its inputs, picks a device pixel ratio and builds one
 * parameter set that either request form uses. It then hands the image to finishRangeRender for
 * writing or diffing. Flags live in a shared RenderFlags that the run callback keeps alive.
 */
#include <memory>
#include <string>
#include <utility>

#include "client/workbook.h"
#include "cmd/xlsx/xlsx.h"
#include "cmd/common/credentials.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/render.h"
#include "cmd/common/workbook.h"

namespace tolvo::cmd {

namespace {

const char* const kRenderLong =
    "Render a sheet-qualified range as a PNG or WebP image.\n"
    "\n"
    "Behavior:\n"
    "  - --range is required (for example \"Sheet1!A1:Z50\").\n"
    "  - --format supports png or webp.\n"
    "  - --dpr must be 1-3; default is auto.\n"
    "  - If --output is omitted, the image is written to a temporary file.\n"
    "  - --diff compares against a baseline PNG and writes a highlighted PNG diff.\n"
    "  - Large images (>1568 px in either dimension) may be downscaled by vision models.\n"
    "\n"
    "Examples:\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:Z50\"\n"
    "  tolvo xlsx render report.xlsx -r \"'My Sheet'!B5:H20\" --dpr 2\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:F10\" -o before.png\n"
    "  tolvo xlsx render report.xlsx -r \"Sheet1!A1:F10\" --diff before.png";

Status runRender(Context& ctx, cli::Command& c, const cli::Args& args, const RenderFlags& opts) {
    c.silenceUsage = true;
    TRY_ASSIGN(std::string path, fixExcelExtension(args[0], ctx.err()));
    // Credentials are resolved before the format and range checks, so missing auth is reported
    // first even when the flags are also wrong.
    TRY_ASSIGN(ResolvedAuth auth, resolveAuth(ctx));
    TRY(checkRenderFormat(opts.format));
    client::Client api = newAPIClient(ctx, auth.token, auth.orgID);
    TRY(checkRenderRange(opts.range));
    // The chosen dpr goes into both the request parameters and finishRangeRender, so the output
    // handling uses the ratio that was requested.
    TRY_ASSIGN(int dpr, chooseRenderDPR(opts));
    // Built once and shared by both request lambdas below.
    const client::SingleParams params = renderParams(opts, dpr);

    TRY_ASSIGN(client::RenderResult image,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::kWorkbook.render(api, p, params); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::kWorkbook.filesRender(api, fileID, revisionID, params);
                   }));
    // The diff's format check belongs to the shared tail, so --diff with
    // --format webp is refused only after one render.
    return finishRangeRender(opts, dpr, std::move(image), {ctx.out(), ctx.err(), ctx.groupFlags.json});
}

}  // namespace

void addXlsxRenderCommand(cli::Command& xlsx, Context& ctx) {
    auto opts = std::make_shared<RenderFlags>();
    // Unlike lint, the long help here is a single fixed string.
    auto c = std::make_unique<cli::Command>("render <file>", "Render a sheet range as an image", kRenderLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kWorkbookExtensions;
    addRenderFlags(c->flags(), *opts);
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runRender(ctx, cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
