// cookies.json: the stored form of the persistent cookie jar, read and
// written whole. The file is private (0600 in a 0700 folder) and replaced
// atomically.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/cookie_parse.h"
#include "platform/error.h"

namespace tolvo::client {

// The stored form (cookies.json).
struct PersistentCookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<CookieTime> expires;  // absent: kept without limit
    bool secure = false;
    bool httpOnly = false;
    int sameSite = 0;

    friend bool operator==(const PersistentCookie&, const PersistentCookie&) = default;
};

struct PersistentCookieEntry {
    std::string url;  // the request URL without query and fragment, path "/" when it had none
    PersistentCookie cookie;
    // The cookie's place in the order cookies were created, oldest lowest
    // ("creation_order", left out when 0). The engine orders cookies of
    // equal path length by creation, so a later run seeds them in this
    // order to send them as the run that got them did. 0: a file written
    // without it.
    std::int64_t creationOrder = 0;

    friend bool operator==(const PersistentCookieEntry&, const PersistentCookieEntry&) = default;
};

struct PersistentCookieJarData {
    int v = 1;
    std::map<std::string, PersistentCookieEntry> cookies;  // by persistentCookieKey
};

// cookies.json bytes for data: two-space indentation, final newline.
std::string encodeCookieJarData(const PersistentCookieJarData& data);

// The data in cookies.json text; an error when the text is not a version 1
// jar or any member has the wrong type.
Result<PersistentCookieJarData> decodeCookieJarData(const std::string& text);

// The jar in the file at path; empty when there is no file. Anything but a
// regular file of at most 4 MiB is an error (and never blocks).
Result<PersistentCookieJarData> readCookieJarFile(const std::string& path);

// Replaces the file at path with data, making its folder (0700) first; the
// file is 0600. On failure the previous file stays.
Status writeCookieJarFile(const std::string& path, const PersistentCookieJarData& data);

}  // namespace tolvo::client
