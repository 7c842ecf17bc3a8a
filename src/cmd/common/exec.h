// What the script-running commands (xlsx exec, pptx exec, gsheets exec)
// share: their flags, where the source comes from, the script input, and
// how a script's response is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/limits.h"
#include "client/workbook.h"
#include "platform/cli/cli.h"
#include "platform/error.h"

namespace tolvo::cmd {

class Context;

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

// ---------------------------------------------------------------- sources

// A flag given on the command line must be > 0 ("--%s must be > 0"), or
// >= 0; flags left out are not checked.
Status validateExecPositiveFlag(cli::Command& c, const std::string& name, long long value);
Status validateExecNonNegativeFlag(cli::Command& c, const std::string& name, long long value);

// A single expression: not blank, no ";" and no line break.
Status validateExecExpr(const std::string& expr);

// Everything up to end of input on fd, at most maxBytes ("read /dev/stdin:
// larger than 25 MiB"). With a time-out (ms > 0) a reader that is still
// waiting then fails; Ctrl-C ends the wait at once either way. Nothing is
// left running afterwards.
Result<std::string> readExecStdinWithTimeout(int fd, long long timeoutMs,
                                             std::uint64_t maxBytes = client::kMaxDocumentBytes);

// The script source from exactly one of --code, --script, --stdin (read from
// stdinFd) and --expr. --code, --script and --expr count when given, even
// empty.
Result<std::string> resolveExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f);

// The source of the one flag given (--expr, --code, --script or --stdin,
// checked in that order); the caller has made sure there is exactly one.
Result<std::string> readChosenExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f);

// How a command family picks its script source (the families word their
// source errors differently).
using ExecCodeSource = Result<std::string> (*)(cli::Command& c, int stdinFd, const ExecFlags& f);

// The request every exec command sends, from its flags in the order they are
// checked: the numeric limits, the script (from standard input when that is
// the source, read from the context's stdinFd; never blank), the input
// with its files, the locale (the flag over the context's environment).
// The file name and --save are the caller's.
Result<client::ExecArgs> buildExecArgs(Context& ctx, cli::Command& c, const ExecFlags& f, ExecCodeSource source);

// ---------------------------------------------------------------- input

// The script input as JSON text: "{}" when --input-json was not given, else
// its text, which must be one JSON value.
Result<std::string> parseExecInput(const std::string& inputJSON, bool given);

// Adds each key=@path image to the input object as a data URI. The input's
// own members keep their order and literal values.
Result<std::string> applyExecInputFiles(const std::string& input, const std::vector<std::string>& fileArgs);

// key=@path -> (key, path): the key trimmed and top-level, the path as typed.
Result<std::pair<std::string, std::string>> parseExecInputFileSpec(const std::string& arg);

// "data:image/png;base64,..." for a PNG or JPEG file of at most
// client::kMaxDocumentBytes; other types, and larger files, fail.
Result<std::string> execFileDataURI(const std::string& path);

// The file's type by its content, or, when the content says nothing, by its
// extension when that names PNG or JPEG; else "application/octet-stream".
std::string execImageContentType(const std::string& path, std::string_view bytes);

// ---------------------------------------------------------------- output

using ExecErrorFormatter = std::function<std::string(const std::optional<client::ExecError>&)>;

// One line for a script failure: "type (code): message", "code: message",
// the message alone, or "execution failed".
std::string formatExecError(const std::optional<client::ExecError>& e);

// ".webp", ".jpg" or ".png" by the data URI's header.
std::string execImageExt(std::string_view image);

// The script's raw result re-printed as a generic JSON document (object
// keys sorted, numbers as doubles); nothing for an empty result.
Status printExecResult(std::string_view raw, std::ostream& out);

// Bounds on the images a reply may have written to temporary files in human
// mode: more images than this fail before any file is made, and one image
// larger than this (decoded) fails the command at that image.
inline constexpr std::size_t kMaxExecImages = 100;
inline constexpr std::size_t kMaxExecImageBytes = std::size_t(32) << 20;

// JSON mode: the response without its workbook bytes. Human mode: the
// script's console output, then its result or the error line (service text
// made visible, text::visible), then one "tolvo-exec-*" temporary file path
// per image. ExitError 1 when the script failed (after printing everything).
Status outputExecResult(client::ExecResponse resp, bool json, const ExecErrorFormatter& formatError,
                        std::ostream& out);
// The same, the image files named imagePrefix + random + extension.
Status outputExecResult(client::ExecResponse resp, bool json, const ExecErrorFormatter& formatError,
                        const std::string& imagePrefix, std::ostream& out);

// ---------------------------------------------------------------- targets

// The workbook to run against: the existing path, its extension repaired;
// with create, a new .xlsx path that must not exist yet and whose folder
// must. Nothing is created on disk.
Result<std::string> resolveExecWorkbookPath(const std::string& path, bool create, std::ostream& err);

// A target for --create: nothing there yet, in a folder that exists.
Status checkCreateTarget(const std::string& path);

}  // namespace tolvo::cmd
