// tolvo-driver diff: the render tail's baseline diff on two local PNGs, for
// the diff benchmark.
//
//   tolvo-driver diff BEFORE.png AFTER.png OUT.png
//
// Writes the highlighted diff image to OUT.png and prints the summary line.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/render.h"
#include "driver.h"
#include "platform/fs.h"

int driverDiff(const std::vector<std::string_view>& args) {
    using namespace tolvo;
    if (args.size() != 4) {
        std::cerr << "usage: tolvo-driver diff BEFORE.png AFTER.png OUT.png\n";
        return 2;
    }
    auto run = [&]() -> Status {
        TRY_ASSIGN(std::string after, fs::readFile(std::string(args[2])), "reading rendered image: %w");
        TRY_ASSIGN(cmd::RenderDiff d, cmd::runRenderDiffPipeline("png", std::string(args[1]), after));
        after = std::string();
        TRY_ASSIGN(std::string path, cmd::writeRenderedImage(std::string(args[3]), "image/png", d.png));
        std::cout << path << "\n" << d.summary << "\n";
        return {};
    };
    if (auto s = run(); !s) {
        std::cerr << s.error().text() << "\n";
        return 1;
    }
    return 0;
}
