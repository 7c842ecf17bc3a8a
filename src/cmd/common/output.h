// Small helpers for the human-readable summaries of the commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::cmd {

// "1 error", "0 errors", "2 errors": the count, a space, and the noun with
// an "s" unless the count is exactly 1.
std::string countOf(std::int64_t n, std::string_view noun);

}  // namespace tolvo::cmd
