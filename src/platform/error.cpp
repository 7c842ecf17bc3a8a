#include "platform/error.h"

namespace tolvo {

std::string Error::text() const {
    std::string s = cause_->text();
    for (const auto& phrase : context_) {
        // The last "%w": phrases put any text of the user's before it
        // ("renaming <name>: %w"), and that text may itself hold "%w".
        auto at = phrase.rfind("%w");
        if (at == std::string::npos)
            s = phrase + ": " + s;
        else
            s = phrase.substr(0, at) + s + phrase.substr(at + 2);
    }
    return s;
}

}  // namespace tolvo
