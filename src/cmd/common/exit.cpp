#include "cmd/common/exit.h"

#include <ostream>

#include "client/api_error.h"

namespace tolvo::cmd {

int reportError(const Error& e, std::ostream& err) {
    if (auto* x = e.as<ExitError>()) return x->code;
    if (auto* api = e.as<client::APIError>(); api && api->StatusCode == 429) {
        err << api->text() << "\n";
        return 1;
    }
    err << e.text() << "\n";
    return 1;
}

}  // namespace tolvo::cmd
