// The one way out of the program: an error becomes an exit status, at most
// one line on standard error and, under --json, one failure document on
// standard output.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace tolvo::cmd {

class Context;

// ExitError: its code, silently. A rate-limit reply (429): the service
// error's own text without the phrases around it. A library that cannot be
// opened or is too old: its one line, status 1. Anything else: the whole
// chain, status 1.
int reportError(const Error& e, std::ostream& err);

// The same; when the run asked for --json, a failure the command has not
// reported itself (anything but an ExitError) also writes its error object
// on the context's out: {"ok":false,"error":{...}}, or the command's own
// failure shape when it set one.
int reportError(const Error& e, Context& ctx);

// The stable code programs read for an error, from its cause: "usage",
// "not_found", "unauthenticated", "service_error", "timeout", ... ("error"
// when nothing more is known). The table is in the README.
std::string errorCode(const Error& e);

// {"code", "message", "hint"}: the code, the human line as printed (without
// its newline), and the hint when the cause has one.
json::Value errorObject(const Error& e);

}  // namespace tolvo::cmd
