/*
 * Derives the version and User-Agent strings from the build's version constant, so a blank or
 * space-only version reads as "dev".
 */
#include "client/user_agent.h"
#include "config/build.h"

#include "platform/text.h"

namespace tolvo::client {

std::string programVersion() {
    std::string v = text::trimSpace(build::kVersion);
    return v.empty() ? "dev" : v;
}

std::string cliUserAgent() { return "tolvo-cli/" + programVersion(); }

}  // namespace tolvo::client
