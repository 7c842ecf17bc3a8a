#include "platform/error.h"

namespace tolvo {

std::string Error::text() const {
    std::string s = cause_->text();
    for (const auto& phrase : context_) {
        auto at = phrase.find("%w");
        if (at == std::string::npos)
            s = phrase + ": " + s;
        else
            s = phrase.substr(0, at) + s + phrase.substr(at + 2);
    }
    return s;
}

}  // namespace tolvo
