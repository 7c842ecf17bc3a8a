#include <memory>
#include <string>

#include "cmd/xlsx/xlsx.h"
#include "cmd/common/exec.h"

namespace tolvo::cmd {

namespace {

struct RPCOptions {
    std::string hint;
    std::string locale;
    bool create = false;
};

const char* const kRPCLong =
    "Run newline-delimited xlsx RPC over stdio.\n"
    "\n"
    "The command opens <file> as a WebSocket-backed workbook session, then relays\n"
    "one JSON object per input line to the xlsx RPC endpoint. Stdout contains one\n"
    "redacted JSON response per request. Stderr is reserved for CLI diagnostics.\n"
    "\n"
    "Input shape:\n"
    "  {\"id\":\"1\",\"op\":\"listSheets\",\"args\":{}}\n"
    "  {\"id\":\"2\",\"op\":\"readRange\",\"args\":{\"address\":\"Sheet1!A1:B10\"}}\n"
    "  {\"id\":\"3\",\"op\":\"save\",\"args\":{}}\n"
    "\n"
    "Use --create to start a new .xlsx workbook session; no local file is written\n"
    "until the session receives a save operation.\n"
    "\n"
    "The CLI owns session setup. Do not include a workbook field. Save metadata\n"
    "returned by the API is used for local writeback and omitted from stdout.";

Status runRPC(cli::Command& c, const cli::Args& /*args*/, const RPCOptions& /*opts*/) {
    c.silenceUsage = true;
    return notAvailable(c);
}

}  // namespace

void addXlsxRPCCommand(cli::Command& xlsx) {
    auto opts = std::make_shared<RPCOptions>();
    auto c = std::make_unique<cli::Command>("rpc <file>", "Run newline-delimited xlsx RPC over stdio", kRPCLong);
    c->args = cli::exactArgs(1);
    auto& f = c->flags();
    f.stringVar(&opts->hint, "hint", "", "", "Sheet name or address hint for lazy workbook loading");
    addLocaleFlag(f, opts->locale);
    f.boolVar(&opts->create, "create", "", false,
              "Create a new .xlsx workbook session; target path must not exist and is written only after save");
    c->run = [opts](cli::Command& cmd, const cli::Args& args) { return runRPC(cmd, args, *opts); };
    xlsx.add(std::move(c));
}

}  // namespace tolvo::cmd
