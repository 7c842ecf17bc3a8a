#include "platform/library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tolvo::library {

std::string LibraryError::text() const { return fmt::format("{} {} or newer is needed: {}", name, minimum, why); }

std::string versionText(unsigned major, unsigned minor, unsigned patch) {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

Status open(const Spec& spec, std::initializer_list<Symbol> symbols) {
    auto failure = [&](std::string why) {
        return failWith<LibraryError>(std::string(spec.name), std::string(spec.minimum), std::move(why));
    };
    // Never closed: the functions stay in use until the process ends.
    void* h = ::dlopen(spec.soname, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = ::dlerror();
        return failure(e != nullptr ? e : fmt::format("{} could not be opened", spec.soname));
    }
    for (const Symbol& s : symbols) {
        *s.slot = ::dlsym(h, s.name);
        if (*s.slot == nullptr) return failure(fmt::format("{} lacks {}", spec.soname, s.name));
    }
    if (spec.tooOld) {
        std::string found = spec.tooOld();
        if (!found.empty()) return failure(fmt::format("{} is {}", spec.soname, found));
    }
    return {};
}

}  // namespace tolvo::library
