#include <memory>
#include <string>

#include "cmd/pptx/pptx.h"

namespace tolvo::cmd {

namespace {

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

Status runPPTXRender(cli::Command& c, const cli::Args& /*args*/, const PPTXRenderOptions& /*opts*/) {
    c.silenceUsage = true;
    return notAvailable(c);
}

}  // namespace

void addPPTXRenderCommand(cli::Command& pptx) {
    auto opts = std::make_shared<PPTXRenderOptions>();
    auto c = std::make_unique<cli::Command>("render <file.pptx>", "Render a PPTX slide as a PNG image",
                                            kPPTXRenderLong);
    c->args = cli::exactArgs(1);
    auto& f = c->flags();
    f.intVar(&opts->slide, "slide", "", 0, "1-based slide number to render (required)");
    f.intVar(&opts->dpr, "dpr", "", 1, "Device pixel ratio 1-3");
    f.stringVar(&opts->output, "output", "o", "", "Write image to this path (default: temporary file)");
    f.stringVar(&opts->diff, "diff", "", "", "Compare against baseline PNG and write highlighted PNG diff");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runPPTXRender(cmd, args, *opts); };
    pptx.add(std::move(c));
}

}  // namespace tolvo::cmd
