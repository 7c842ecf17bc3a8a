// Flags shared by the script-running commands (xlsx exec, pptx exec,
// gsheets exec): where the source comes from, the script input, the locale
// and the numeric limits.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/cli.h"

namespace tolvo::cmd {

struct ExecFlags {
    std::string code;
    std::string script;
    bool fromStdin = false;  // --stdin (stdin itself is a macro)
    std::string expr;
    std::string inputJSON;
    std::vector<std::string> inputFiles;  // key=@path, in the order given
    std::string locale;
    long long stdinTimeoutMs = 2000;
    long long timeoutMs = 0;
    long long maxOutputChars = 0;
};

// --code, --script, --stdin, --expr and --input-json; `language` names what
// the sandbox runs ("JavaScript", "TypeScript or JavaScript").
void addExecSourceFlags(cli::FlagSet& fs, ExecFlags& f, const std::string& language);
void addExecInputFileFlag(cli::FlagSet& fs, ExecFlags& f);
// --stdin-timeout-ms, --timeout-ms and --max-output-chars.
void addExecLimitFlags(cli::FlagSet& fs, ExecFlags& f);

// --locale, also registered by the RPC commands.
void addLocaleFlag(cli::FlagSet& fs, std::string& locale);

}  // namespace tolvo::cmd
