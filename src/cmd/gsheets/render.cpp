/*
 * Registers the `gsheets render` leaf, which fetches an image of one range from the service and
 * hands it to the shared render tail. The checks run in a fixed order: reference, format, range,
 * then device pixel ratio. All of them come before authorization, so bad flags fail without
 * contacting the service. finishRangeRender then writes the image, or the diff against a baseline,
 * and prints the result in human or JSON form.
 */
#include <memory>

#include "cmd/gsheets/gsheets.h"
#include "cmd/common/render.h"
#include "client/sheets.h"
#include "client/sheets_ops.h"
#include "cmd/gsheets/account.h"
#include "cmd/gsheets/args.h"
#include "cmd/gsheets/ops.h"

namespace tolvo::cmd {

namespace {

// --range is required here, unlike lint, where it only narrows the analysis.
const char* const kSheetsRenderLong =
    "Render a range from a Google Sheets spreadsheet as a PNG or WebP image.\n"
    "\n"
    "Spreadsheet reference:\n"
    "  You can reference spreadsheets using either format:\n"
    "  - Full URL: https://{docs}/spreadsheets/d/SPREADSHEET_ID/edit\n"
    "  - Short form: gs://SPREADSHEET_ID\n"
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
    "  tolvo gsheets render gs://SPREADSHEET_ID -r \"Sheet1!A1:Z50\"\n"
    "  tolvo gsheets render \"https://{docs}/spreadsheets/d/ID/edit\" -r \"'My Sheet'!B5:H20\" "
    "--dpr 2\n"
    "  tolvo gsheets render gs://ID -r \"Sheet1!A1:F10\" -o before.png\n"
    "  tolvo gsheets render gs://ID -r \"Sheet1!A1:F10\" --diff before.png";

Status runSheetsRender(Context& ctx, cli::Command& /*c*/, const cli::Args& args, const RenderFlags& opts) {
    TRY(validateSheetsRef(args[0]));
    TRY(checkRenderFormat(opts.format));
    TRY(checkRenderRange(opts.range));
    // chooseRenderDPR derives the ratio from the flags; per the help text it is limited to 1-3,
    // with auto as the default.
    TRY_ASSIGN(int dpr, chooseRenderDPR(opts));
    TRY_ASSIGN(SheetsAuthResult auth, requireSheetsAuth(ctx));
    const std::string id = client::ExtractSpreadsheetID(args[0]);
    // The same dpr goes to renderParams and to finishRangeRender, so the request and the output
    // step agree on the scale.
    auto image = client::GSheetsRender(auth.client, id, renderParams(opts, dpr));
    if (!image) return handleSheetsOpError(image.error(), id, ctx.groupFlags.json, ctx.out(), ctx.err());
    // The diff's format check belongs to the shared tail, so --diff with
    // --format webp is refused only after the image was fetched.
    return finishRangeRender(opts, dpr, std::move(*image), {ctx.out(), ctx.err(), ctx.groupFlags.json});
}

}  // namespace

void addGsheetsRenderCommand(cli::Command& gsheets, Context& ctx) {
    auto opts = std::make_shared<RenderFlags>();
    auto c = std::make_unique<cli::Command>("render <spreadsheet>", "Render a sheet range as an image",
                                            withDocsHost(kSheetsRenderLong));
    // Exactly one positional argument: the spreadsheet reference.
    c->args = cli::exactArgs(1);
    c->silenceUsage = true;
    addRenderFlags(c->flags(), *opts);
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runSheetsRender(ctx, cmd, args, *opts); };
    gsheets.add(std::move(c));
}

}  // namespace tolvo::cmd
