/*
 * Works on a view of what(): drops everything up to and including the first "] " after a leading
 * library tag, then cuts at the last-read marker, and copies out only what remains.
 */
#include "platform/json_in.h"

#include <string_view>

namespace tolvo::json {

std::string decodeErrorMessage(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (auto tail = what.find("; last read:"); tail != std::string_view::npos) what = what.substr(0, tail);
    return std::string(what);
}

}  // namespace tolvo::json
