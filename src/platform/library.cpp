#include "platform/library.h"

#include <dlfcn.h>

#include <string_view>

#include <fmt/format.h>

namespace tolvo::library {

std::string LibraryError::text() const { return fmt::format("{} {} or newer is needed: {}", name, minimum, why); }

std::string versionText(unsigned major, unsigned minor, unsigned patch) {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

Status open(const Wanted& wanted, std::initializer_list<Symbol> symbols) {
    auto failure = [&](std::string why) {
        return failWith<LibraryError>(std::string(wanted.name), std::string(wanted.minimum), std::move(why));
    };
    // Never closed: the functions stay in use until the process ends. Lazy:
    // a run uses few of the functions the library and its dependencies
    // bring; the ones this program calls are looked up below, so a missing
    // one is still reported before any work.
    void* h = ::dlopen(wanted.soname, RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = ::dlerror();
        return failure(e != nullptr ? e : fmt::format("{} could not be opened", wanted.soname));
    }
    const char* missing = nullptr;
    bool versionFound = false;
    for (const Symbol& s : symbols) {
        *s.slot = ::dlsym(h, s.name);
        if (*s.slot == nullptr && missing == nullptr) missing = s.name;
        if (*s.slot != nullptr && wanted.versionSymbol != nullptr && std::string_view(s.name) == wanted.versionSymbol)
            versionFound = true;
    }
    if (missing != nullptr) {
        if (versionFound && wanted.tooOld) {
            if (std::string found = wanted.tooOld(); !found.empty())
                return failure(fmt::format("{} is {}", wanted.soname, found));
        }
        return failure(fmt::format("{} lacks {}", wanted.soname, missing));
    }
    if (wanted.tooOld) {
        std::string found = wanted.tooOld();
        if (!found.empty()) return failure(fmt::format("{} is {}", wanted.soname, found));
    }
    return {};
}

}  // namespace tolvo::library
