// Internal test driver: runs pieces of the client library that no finished
// command reaches yet, so end-to-end tests can watch them against the
// emulator. Not a product command. args[0] is the driver command's name.
#pragma once

#include <string_view>
#include <vector>

int driverRequest(const std::vector<std::string_view>& args);  // request.cpp
int driverAuth(const std::vector<std::string_view>& args);     // auth.cpp
int driverFiles(const std::vector<std::string_view>& args);    // files.cpp
int driverDiff(const std::vector<std::string_view>& args);     // diff.cpp
int driverWebSocket(const std::vector<std::string_view>& args);  // websocket.cpp
