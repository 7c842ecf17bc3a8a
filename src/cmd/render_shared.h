// The flag block shared by the range renderers (xlsx render, gsheets render).
#pragma once

#include <string>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

struct RenderFlags {
    std::string range;
    long long dpr = 0;  // 0: chosen from the range size
    std::string format = "png";
    std::string output;
    std::string diff;
};

inline void addRenderFlags(cli::FlagSet& fs, RenderFlags& f) {
    fs.stringVar(&f.range, "range", "r", "", "Sheet-qualified range to render (required)");
    fs.intVar(&f.dpr, "dpr", "", 0, "Device pixel ratio 1-3 (default: auto)");
    fs.stringVar(&f.format, "format", "", "png", "Output image format: png or webp");
    fs.stringVar(&f.output, "output", "o", "", "Write image to this path (default: temporary file)");
    fs.stringVar(&f.diff, "diff", "", "", "Compare against baseline PNG and write highlighted diff image");
}

}  // namespace tolvo::cmd
