/*
 * Registers the flags shared by the exec commands on a FlagSet. Each flag is bound to a field of
 * ExecFlags, or to a caller's locale string, so parsing fills them in directly. The language
 * argument only words the help text, and every flag here is registered with an empty short name.
 */
#include "cmd/exec_shared.h"

namespace tolvo::cmd {

void addExecSourceFlags(cli::FlagSet& fs, ExecFlags& f, const std::string& language) {
    fs.stringVar(&f.code, "code", "", "", "Inline " + language + " source");
    fs.stringVar(&f.script, "script", "", "", "Path to a " + language + " file");
    fs.boolVar(&f.fromStdin, "stdin", "", false, "Read " + language + " source from stdin");
    fs.stringVar(&f.expr, "expr", "", "", "Single-expression shorthand; wraps as return (<expr>);");
    fs.stringVar(&f.inputJSON, "input-json", "", "", "JSON value passed as input to the script");
}

void addExecInputFileFlag(cli::FlagSet& fs, ExecFlags& f) {
    // Each repetition of --input-file is collected, keeping the order given.
    fs.stringArrayVar(&f.inputFiles, "input-file", "",
                      "Add a PNG/JPEG file to input as a data URI using key=@path (repeatable)");
}

void addExecLimitFlags(cli::FlagSet& fs, ExecFlags& f) {
    // The registered defaults of 2000, 0 and 0 match the initial values in ExecFlags.
    fs.intVar(&f.stdinTimeoutMs, "stdin-timeout-ms", "", 2000,
              "Maximum time to wait for EOF when reading --stdin (0 disables)");
    fs.intVar(&f.timeoutMs, "timeout-ms", "", 0, "Execution timeout in milliseconds (> 0)");
    fs.intVar(&f.maxOutputChars, "max-output-chars", "", 0,
              "Maximum stdout characters to capture (> 0)");
}

void addLocaleFlag(cli::FlagSet& fs, std::string& locale) {
    fs.stringVar(&locale, "locale", "", "",
                 "Execution locale (env: TOLVO_LOCALE; otherwise LC_ALL / LC_MESSAGES / LANG)");
}

}  // namespace tolvo::cmd
