/*
 * Registers and runs `pptx render`. It checks --slide and --dpr locally, then gets a rendered
 * image through runWorkbookOperation. With --diff it swaps that image for the diff against the
 * baseline. The image is then written to the --output path or a temporary file. It prints the
 * written path with the slide, dpr and detail, or the same as a JSON document.
 */
#include <memory>
#include <optional>
#include <string>

#include "client/pptx.h"
#include "cmd/common/render.h"
#include "cmd/common/workbook.h"
#include "cmd/pptx/pptx.h"
#include "platform/json/writer.h"
#include "platform/text.h"

namespace tolvo::cmd {

namespace {

// slide defaults to 0, so leaving out --slide is caught by the check that it is at least 1.
struct PPTXRenderOptions {
    long long slide = 0;  // required; below 1 is refused
    long long dpr = 1;
    std::string output;
    std::string diff;
};

const char* const kPPTXRenderLong =
    "Render a PPTX slide as a PNG image.\n"
    "\n"
    "Examples:\n"
    "  tolvo pptx render deck.pptx --slide 1\n"
    "  tolvo pptx render deck.pptx --slide 3 --dpr 2 -o slide-3.png\n"
    "  tolvo pptx render deck.pptx --slide 1 --diff baseline.png";

Status runPPTXRender(Context& ctx, cli::Command& c, const cli::Args& args, const PPTXRenderOptions& opts) {
    c.silenceUsage = true;
    const std::string& path = args[0];
    TRY(checkPPTXExtension(path));
    if (opts.slide < 1) return failCoded("usage", "--slide is required and must be >= 1");
    // Only 1, 2 and 3 pass; --dpr 4 fails with "--dpr must be 1-3, got 4".
    if (opts.dpr < 1 || opts.dpr > 3) return failCoded("usage", "--dpr must be 1-3, got " + std::to_string(opts.dpr));
    TRY_ASSIGN(client::Client api, workbookClient(ctx));
    const client::SingleParams params{{"slide", std::to_string(opts.slide)}, {"dpr", std::to_string(opts.dpr)}};

    TRY_ASSIGN(client::RenderResult image,
               runWorkbookOperation(
                   api, path, [&](const std::string& p) { return client::kPresentation.render(api, p, params); },
                   [&](const std::string& fileID, const std::string& revisionID) {
                       return client::kPresentation.filesRender(api, fileID, revisionID, params);
                   }));
    // Without --diff, the detail printed is the content type in visible form.
    std::string detail = text::visible(image.contentType);
    std::optional<RenderDiff> diff;
    if (!opts.diff.empty()) {
        TRY_ASSIGN(diff, diffAgainstBaseline(opts.diff, image.bytes));
        // With --diff the written bytes are the diff PNG, not the render, and the diff summary
        // replaces the content type in the output.
        image.bytes = std::move(diff->png);
        detail = diff->summary;
    }
    // An empty --output writes to a temporary file named with this prefix and .png.
    TRY_ASSIGN(std::string written,
               writeRenderedImage(opts.output, image.contentType, image.bytes,
                                  {.prefix = "tolvo-pptx-render-", .extension = ".png", .reportDirectoryFailure = true}));
    if (ctx.groupFlags.json)
        return json::jsonPrintTo(ctx.out(), renderDocument(written, "slide", opts.slide, image.bytes,
                                                           static_cast<int>(opts.dpr), "png", diff ? &*diff : nullptr));
    // Prints the path on one line and then, for example, "slide=3 | dpr=2 | image/png".
    ctx.out() << written << "\nslide=" << opts.slide << " | dpr=" << opts.dpr << " | " << detail << "\n";
    return {};
}

}  // namespace

void addPPTXRenderCommand(cli::Command& pptx, Context& ctx) {
    auto opts = std::make_shared<PPTXRenderOptions>();
    auto c = std::make_unique<cli::Command>("render <file.pptx>", "Render a PPTX slide as a PNG image",
                                            kPPTXRenderLong);
    c->args = cli::exactArgs(1);
    c->fileExtensions = kPresentationExtensions;
    auto& f = c->flags();
    // With 0 as the default, --slide acts as required even though the flag parser does not enforce
    // it.
    f.intVar(&opts->slide, "slide", "", 0, "1-based slide number to render (required)");
    f.intVar(&opts->dpr, "dpr", "", 1, "Device pixel ratio 1-3");
    f.stringVar(&opts->output, "output", "o", "", "Write image to this path (default: temporary file)");
    f.stringVar(&opts->diff, "diff", "", "", "Compare against baseline PNG and write highlighted PNG diff");
    c->run = [opts, &ctx](cli::Command& cmd, const cli::Args& args) { return runPPTXRender(ctx, cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
