// The locale a script runs in: from the command's flag, TOLVO_LOCALE or the
// POSIX locale variables, normalised to one tag form (en_US.UTF-8 -> en-US).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/common/settings.h"
#include "platform/cli/cli.h"
#include "platform/error.h"

namespace tolvo::cmd {

struct NormalizedLocale {
    std::string tag;  // empty: no locale
    bool valid = false;
};

// POSIX-style names and BCP 47 tags in one form: code set and modifier
// dropped, "_" as "-", language lower-case, script title-case, region
// upper-case. Blank is valid and empty; C, POSIX, "*" and anything not made
// of ASCII letters and digits between dashes are not valid.
NormalizedLocale normalizeLocale(std::string_view value);

// The first source that applies: the flag when it was given (even empty;
// checked when validateFlag), TOLVO_LOCALE (an invalid value fails when
// strictEnvironment, else means no locale), LC_ALL (decides even when
// invalid), then LC_MESSAGES and LANG (invalid ones skipped). Empty: the
// service's default.
Result<std::string> resolveLocale(bool flagGiven, const std::string& flagName, const std::string& flagValue,
                                  bool validateFlag, bool strictEnvironment, const EnvLookup& env);
// The same for a command's flag and the run's environment (the context's).
Result<std::string> resolveLocale(cli::Command& c, const std::string& flagName, const std::string& flagValue,
                                  bool validateFlag, bool strictEnvironment, const EnvLookup& env);

}  // namespace tolvo::cmd
