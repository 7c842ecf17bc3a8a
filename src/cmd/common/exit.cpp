#include "cmd/common/exit.h"

#include <ostream>

#include "client/api_error.h"
#include "platform/text.h"
#include "platform/library.h"

namespace tolvo::cmd {

int reportError(const Error& e, std::ostream& err) {
    if (auto* x = e.as<ExitError>()) return x->code;
    if (auto* api = e.as<client::APIError>(); api && api->statusCode == 429) {
        err << text::visible(api->text(), true) << "\n";
        return 1;
    }
    // Whatever the command was doing, the one thing to say is which library
    // is missing or too old.
    if (auto* lib = e.as<library::LibraryError>()) {
        err << lib->text() << "\n";
        return 1;
    }
    // Messages carry the service's words, which must not drive the terminal.
    err << text::visible(e.text(), true) << "\n";
    return 1;
}

}  // namespace tolvo::cmd
