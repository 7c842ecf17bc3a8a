// The one way out of the program: an error becomes an exit status and at
// most one line on standard error.
#pragma once

#include <iosfwd>

#include "platform/error.h"

namespace tolvo::cmd {

// ExitError: its code, silently. A rate-limit reply (429): the service
// error's own text without the phrases around it. A library that cannot be
// opened or is too old: its one line, status 1. Anything else: the whole
// chain, status 1.
int reportError(const Error& e, std::ostream& err);

}  // namespace tolvo::cmd
