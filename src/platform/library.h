// Shared libraries opened on first use (libcurl, libcrypto, libspng): one
// loader that opens the file, resolves the functions the program calls and
// checks the library's own version once, so a missing or old library is
// reported the same way whichever one it is.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::library {

// A library that cannot be opened, lacks a function or is older than the
// program needs. The entry point prints this one line alone.
class LibraryError final : public Cause {
public:
    LibraryError(std::string library, std::string oldest, std::string reason)
        : name(std::move(library)), minimum(std::move(oldest)), why(std::move(reason)) {}

    // "libcurl 7.85.0 or newer is needed: libcurl.so.4: file too short"
    std::string text() const override;

    std::string name;     // "libcurl"
    std::string minimum;  // "7.85.0"
    std::string why;
};

// One function to resolve: its name and where its address goes.
struct Symbol {
    const char* name;
    void** slot;
};

// The address of a function pointer as a symbol slot.
template <class F>
Symbol symbol(const char* name, F*& fn) {
    return {name, reinterpret_cast<void**>(&fn)};
}

// A library to open: who it is and which version will do.
struct Wanted {
    std::string_view name;     // as users know it: "libcurl"
    const char* soname;        // the file opened: "libcurl.so.4"
    std::string_view minimum;  // the oldest version that serves, as text
    // Called once every symbol is resolved: the library's version when it
    // is older than minimum, or empty when it will do.
    std::function<std::string()> tooOld;
    // The function tooOld calls, when named: a library that lacks another
    // function is then still checked for its version, since an old one is
    // better named by its version than by a function added since.
    const char* versionSymbol = nullptr;
};

// Opens wanted.soname, fills every slot and runs the version check. Call it
// once per library (under the caller's std::once_flag) and keep the result.
Status open(const Wanted& wanted, std::initializer_list<Symbol> symbols);

// "7.85.0" for 7, 85, 0.
std::string versionText(unsigned major, unsigned minor, unsigned patch);

}  // namespace tolvo::library
