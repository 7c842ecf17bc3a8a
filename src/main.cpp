#include <iostream>
#include <string>
#include <vector>

#include "cmd/common/exit.h"
#include "cmd/root.h"
#include "platform/cancel.h"

int main(int argc, char** argv) {
    tolvo::installInterruptHandler();
    // The tree lives until the process ends: freeing its few hundred objects
    // one by one costs more than building them, and the system takes them
    // back at once.
    static tolvo::cli::Command* const root = tolvo::cmd::newRootCommand().release();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto status = root->execute(args);
    std::cout.flush();
    if (!status) return tolvo::cmd::reportError(status.error(), std::cerr);
    // A result that could not be written (full disk, closed output) is a failure.
    if (!std::cout) {
        std::cerr << "writing output: write error\n";
        return 1;
    }
    return 0;
}
