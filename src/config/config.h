// The local configuration store: config.json in the user's configuration
// folder, holding the saved sign-in session and the organisation each API
// key resolved to. Nothing is cached in memory; every call reads or writes
// the file afresh.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/error.h"

namespace tolvo::config {

struct Config {
    int version = 0;           // "v"; every save writes 1
    std::string sessionToken;  // "session_token"; empty when signed out
    std::string sessionOrgID;  // "session_org_id"; may be empty while a choice is pending
    // "session_management_url": the management service that issued the
    // session, the only one it is ever presented to. Empty in records saved
    // before it was kept: such a session goes wherever the run points.
    std::string sessionManagementURL;
    // "api_key_orgs": HashAPIKey(key) -> organisation id. Keys themselves are
    // never stored.
    std::map<std::string, std::string> apiKeyOrgs;

    // The organisation stored for key, or empty.
    std::string OrgIDForAPIKey(const std::string& key) const;
    void SetOrgIDForAPIKey(const std::string& key, const std::string& org);

    friend bool operator==(const Config&, const Config&) = default;
};

// TOLVO_CONFIG_DIR unchanged; else $XDG_CONFIG_HOME/tolvo; else
// <home>/.config/tolvo. Empty variables count as unset.
Result<std::string> ConfigDir();

// A missing file or one of the old unversioned format (deleted here) reads
// as an empty Config; an unreadable or malformed file is an error, returned
// without context so each caller can phrase it. So is anything but a regular
// file of at most 4 MiB: a FIFO or a device never blocks the run.
Result<Config> Load();

// Writes the record with version 1: a 0600 file in a 0700 folder, replaced
// atomically so a reader never sees it missing or half-written, under the
// lock of Update.
Status Save(const Config& cfg);

// Loads the record, lets change edit it and saves it when change returns
// true, all under a lock that Save and other Updates of this folder wait
// for: what another process saved meanwhile is never lost to a stale copy.
// A record that does not load is left alone and its error returned.
Status Update(const std::function<bool(Config&)>& change);

// Removes config.json; success when it did not exist.
Status Delete();

// Path of cookies.json in the configuration folder; fails only when the
// folder cannot be determined.
Result<std::string> CookieJarPath();

// SHA-256 of the key as 64 lower-case hexadecimal digits; empty only when
// the crypto library cannot be loaded (the map methods then neither find
// nor store anything, so two keys never share an entry).
std::string HashAPIKey(const std::string& key);

}  // namespace tolvo::config
