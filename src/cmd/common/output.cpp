/*
 * Formats a count with its noun, adding a plain "s" for every count except one.
 */
#include "cmd/common/output.h"

namespace tolvo::cmd {

std::string countOf(std::int64_t n, std::string_view noun) {
    std::string s = std::to_string(n);
    s += ' ';
    s += noun;
    if (n != 1) s += 's';
    return s;
}

}  // namespace tolvo::cmd
