/*
 * Picks a driver command by the first argument after installing the interrupt handler, passes the
 * whole list with the command's name at index 0, and returns its exit status; no argument or an
 * unknown one gives usage and status 2.
 */
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "driver.h"
#include "platform/cancel.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    tolvo::installInterruptHandler();
    std::signal(SIGPIPE, SIG_IGN);  // as the program does: libcurl leaves signals alone
    if (!args.empty()) {
        if (args[0] == "request") return driverRequest(args);
        if (args[0] == "auth") return driverAuth(args);
        if (args[0] == "files") return driverFiles(args);
        if (args[0] == "diff") return driverDiff(args);
        if (args[0] == "ws") return driverWebSocket(args);
    }
    std::cerr << "usage: tolvo-driver request|auth|files|diff|ws ...\n";
    return 2;
}
