/*
 * Holds the exec machinery shared by the script-running commands: flag registration, picking and
 * reading the script source, building the JSON input, printing the response and vetting a workbook
 * target. buildExecArgs is the entry path: it checks the numeric limits, asks the family's
 * ExecCodeSource for the script (for --stdin that ends in readExecStdinWithTimeout), validates
 * --input-json, merges --input-file images as data URIs and resolves the locale. outputExecResult
 * then prints the reply either as one JSON document or as console text, result and temporary image
 * paths. Usage mistakes are reported with failCoded("usage"), other failures with plain fail.
 */
#include "cmd/common/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "cmd/common/context.h"
#include "cmd/common/extension_repair.h"
#include "cmd/common/locale.h"
#include "platform/base64.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/media_type.h"
#include "platform/sniff.h"
#include "platform/text.h"

namespace tolvo::cmd {

// The flags write straight into the caller's ExecFlags; which string flag was given is read later
// through flagChanged, so an empty --code still counts as a choice.
void addExecSourceFlags(cli::FlagSet& fs, ExecFlags& f, const std::string& language) {
    fs.stringVar(&f.code, "code", "", "", "Inline " + language + " source");
    fs.stringVar(&f.script, "script", "", "", "Path to a " + language + " file");
    fs.boolVar(&f.fromStdin, "stdin", "", false, "Read " + language + " source from stdin");
    fs.stringVar(&f.expr, "expr", "", "", "Single-expression shorthand; wraps as return (<expr>);");
    fs.stringVar(&f.inputJSON, "input-json", "", "", "JSON value passed as input to the script");
}

void addExecInputFileFlag(cli::FlagSet& fs, ExecFlags& f) {
    fs.stringArrayVar(&f.inputFiles, "input-file", "",
                      "Add a PNG/JPEG file to input as a data URI using key=@path (repeatable)");
}

void addExecLimitFlags(cli::FlagSet& fs, ExecFlags& f) {
    // Uses the same 2000 default as ExecFlags::stdinTimeoutMs; readExecStdinWithTimeout treats any
    // value not above 0 as no deadline.
    fs.intVar(&f.stdinTimeoutMs, "stdin-timeout-ms", "", 2000,
              "Maximum time to wait for EOF when reading --stdin (0 disables)");
    // A default of 0 leaves the limit unset; the positive checks only apply when the user typed
    // the flag.
    fs.intVar(&f.timeoutMs, "timeout-ms", "", 0, "Execution timeout in milliseconds (> 0)");
    fs.intVar(&f.maxOutputChars, "max-output-chars", "", 0,
              "Maximum stdout characters to capture (> 0)");
}

void addLocaleFlag(cli::FlagSet& fs, std::string& locale) {
    fs.stringVar(&locale, "locale", "", "",
                 "Execution locale (env: TOLVO_LOCALE; otherwise LC_ALL / LC_MESSAGES / LANG)");
}

// ---------------------------------------------------------------- sources

Status validateExecPositiveFlag(cli::Command& c, const std::string& name, long long value) {
    // flagChanged gates the check, so an untouched default of 0 passes; e.g. an explicit
    // --timeout-ms=0 fails, while leaving --timeout-ms out passes.
    if (c.flagChanged(name) && value <= 0) return failCoded("usage", fmt::format("--{} must be > 0", name));
    return {};
}

Status validateExecNonNegativeFlag(cli::Command& c, const std::string& name, long long value) {
    if (c.flagChanged(name) && value < 0) return failCoded("usage", fmt::format("--{} must be >= 0", name));
    return {};
}

Status validateExecExpr(const std::string& expr) {
    // Blankness is judged on the trimmed text, but the separator search runs on the raw text, so
    // "a; b" and a two-line expression are refused before they are wrapped in return (...).
    if (text::trimSpace(expr).empty()) return failCoded("usage", "--expr must not be empty");
    if (expr.find_first_of(";\n\r") != std::string::npos)
        return failCoded("usage", "--expr is for single expressions; use --code for multi-statement scripts");
    return {};
}

Result<std::string> readExecStdinWithTimeout(int fd, long long timeoutMs, std::uint64_t maxBytes) {
    // The wait is a poll on the input and on the Ctrl-C descriptor rather
    // than a reader thread: when time runs out nothing stays blocked in
    // read(), so the process ends as soon as the command does.
    using clock = std::chrono::steady_clock;
    // A limit beyond what the clock can count saturates to "no deadline"
    // rather than wrapping into one already past.
    const auto now = clock::now();
    // room is the milliseconds left before the steady clock's maximum; a timeout of 0 or less, or
    // one at least that large, becomes time_point::max(), meaning wait for EOF however long it
    // takes.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
    const auto deadline = timeoutMs > 0 && timeoutMs < room.count() ? now + std::chrono::milliseconds(timeoutMs)
                                                                     : clock::time_point::max();
    std::string out;
    char buf[65536];
    for (;;) {
        // An OS error from the wait is relabelled as a poll on /dev/stdin so the message names the
        // input; other errors, such as the Ctrl-C interruption, pass through unchanged.
        auto ready = waitReadable(fd, deadline);
        if (!ready) {
            if (auto* os = ready.error().as<fs::OSError>()) return fail(fs::osError("poll", "/dev/stdin", os->err));
            return fail(ready.error());
        }
        if (*ready == WaitResult::TimedOut)
            return fail(fmt::format(
                "timed out waiting for stdin EOF after {}ms (use --stdin-timeout-ms=0 to disable)", timeoutMs));
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // EINTR and EAGAIN go back to waiting; the deadline is fixed before the loop, so these
            // retries never extend it.
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(fs::osError("read", "/dev/stdin", errno));
        }
        if (got == 0) return out;
        // An input that never ends (a device, a runaway producer) stops at
        // the bound instead of filling memory.
        if (static_cast<std::uint64_t>(got) > maxBytes - out.size())
            return fail("read /dev/stdin: larger than " + fs::sizeText(maxBytes));
        out.append(buf, static_cast<std::size_t>(got));
    }
}

Result<std::string> resolveExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f) {
    const bool code = c.flagChanged("code"), script = c.flagChanged("script"), expr = c.flagChanged("expr");
    // --stdin is a bool, so its value is counted; the string flags count by flagChanged, so
    // --code= with an empty value is still one source and combining it with --stdin fails.
    if (int(code) + int(script) + int(f.fromStdin) + int(expr) != 1)
        return fail("provide exactly one code source: --code, --script, --stdin, or --expr");
    return readChosenExecCodeSource(c, stdinFd, f);
}

Result<std::string> readChosenExecCodeSource(cli::Command& c, int stdinFd, const ExecFlags& f) {
    const bool code = c.flagChanged("code"), script = c.flagChanged("script"), expr = c.flagChanged("expr");
    // With exactly one source set the order decides nothing, but a caller that skipped the count
    // would see --expr win over the others.
    if (expr) {
        TRY(validateExecExpr(f.expr));
        // e.g. --expr '1+2' becomes "return (1+2);".
        return "return (" + f.expr + ");";
    }
    if (code) return f.code;
    if (script) {
        if (text::trimSpace(f.script).empty()) return failCoded("usage", "--script requires a path");
        TRY_ASSIGN(std::string source, fs::readFile(f.script), "reading script file: %w");
        return source;
    }
    // Reaching here means no string source was given, so the source is taken to be --stdin,
    // bounded by the default client::kMaxDocumentBytes.
    TRY_ASSIGN(std::string source, readExecStdinWithTimeout(stdinFd, f.stdinTimeoutMs), "reading --stdin: %w");
    return source;
}

// ---------------------------------------------------------------- input

Result<std::string> parseExecInput(const std::string& inputJSON, bool given) {
    // Without the flag the input is an empty object; with it the text is only checked for validity
    // and returned as typed, so its layout and number spellings reach the service unchanged.
    if (!given) return std::string("{}");
    TRY(json::parseGeneric(inputJSON), "invalid --input-json: %w");
    return inputJSON;
}

Result<std::string> applyExecInputFiles(const std::string& input, const std::vector<std::string>& fileArgs) {
    if (fileArgs.empty()) return input;
    auto parsed = json::parseGeneric(input);
    // Only an object can take extra keys: a scalar or array --input-json combined with
    // --input-file is a usage error, while the "{}" default passes.
    if (!parsed || parsed->kind() != json::Value::Kind::Map)
        return failCoded("usage", "--input-file requires --input-json to be omitted or contain a JSON object");
    TRY_ASSIGN(auto members, json::objectMemberTexts(input));
    // Members go back as written (1.50 stays 1.50); a repeated key keeps its
    // first place and its last value, as a reader of the object sees it.
    json::Value object = json::Value::record();
    for (auto& [key, valueText] : members) object.set(key, json::Value::raw(std::string(valueText)));
    for (const auto& arg : fileArgs) {
        TRY_ASSIGN(auto keyPath, parseExecInputFileSpec(arg));
        const auto& [key, path] = keyPath;
        // A key that came from --input-json, or from an earlier --input-file, is refused, so
        // giving the same --input-file key twice also fails.
        if (object.find(key)) return failCoded("usage", fmt::format("--input-file key {} conflicts with --input-json", text::quote(key)));
        TRY_ASSIGN(std::string uri, execFileDataURI(path), fmt::format("--input-file {}: %w", key));
        object.set(key, std::move(uri));
    }
    // The merged result is compact JSON text, not the original layout of --input-json.
    return json::jsonCompactString(object);
}

Result<std::pair<std::string, std::string>> parseExecInputFileSpec(const std::string& arg) {
    const char* const usage = "--input-file must use key=@path";
    // Splits at the first '=', so the path may itself contain '='; e.g. "logo = @a=b.png" gives
    // key "logo" and path "a=b.png".
    auto eq = arg.find('=');
    if (eq == std::string::npos) return fail(usage);
    std::string key = text::trimSpace(std::string_view(arg).substr(0, eq));
    std::string value = arg.substr(eq + 1);
    if (key.empty()) return fail(usage);
    // A key containing '.', '[' or ']' is refused; only a plain top-level name is accepted.
    if (key.find_first_of(".[]") != std::string::npos)
        return failCoded("usage", fmt::format("--input-file key {} must be a top-level input key", text::quote(key)));
    // The value must be '@' followed by at least one character; both "k=@" and "k=path" fail with
    // the usage text.
    if (value.size() < 2 || value[0] != '@') return fail(usage);
    return std::pair{key, value.substr(1)};
}

Result<std::string> execFileDataURI(const std::string& path) {
    // The size bound is applied while reading, before any sniffing or base64 encoding.
    TRY_ASSIGN(std::string bytes, fs::readFileBounded(path, client::kMaxDocumentBytes), "reading file: %w");
    std::string type = execImageContentType(path, bytes);
    if (type != "image/png" && type != "image/jpeg")
        return fail(fmt::format("unsupported image type {}; expected PNG or JPEG", text::quote(type)));
    return "data:" + type + ";base64," + base64::encode(bytes);
}

std::string execImageContentType(const std::string& path, std::string_view bytes) {
    // Content sniffing wins; the extension is consulted only when sniffing finds nothing, so a
    // .png file whose bytes sniff as another type keeps that type and is refused by
    // execFileDataURI.
    std::string sniffed = sniff::contentType(bytes);
    if (sniffed != "application/octet-stream") return sniffed;
    const std::string byExt = media_type::typeByExtension(path);
    if (byExt == "image/png" || byExt == "image/jpeg") return byExt;
    return sniffed;
}

// ---------------------------------------------------------------- output

std::string formatExecError(const std::optional<client::ExecError>& e) {
    if (!e) return "execution failed";
    // e.g. type "RangeError", code "E1", message "bad" gives "RangeError (E1): bad"; a type
    // without a code falls through to the message alone.
    if (!e->type.empty() && !e->code.empty()) return fmt::format("{} ({}): {}", e->type, e->code, e->message);
    if (!e->code.empty()) return fmt::format("{}: {}", e->code, e->message);
    if (!e->message.empty()) return e->message;
    return "execution failed";
}

std::string execImageExt(std::string_view image) {
    // Only the header before the first comma is searched, so the base64 payload cannot change the
    // extension; no comma, or an unrecognised type, gives ".png".
    auto comma = image.find(',');
    if (comma == std::string_view::npos) return ".png";
    std::string_view header = image.substr(0, comma);
    if (header.find("image/webp") != std::string_view::npos) return ".webp";
    if (header.find("image/jpeg") != std::string_view::npos) return ".jpg";
    return ".png";
}

Status printExecResult(std::string_view raw, std::ostream& out) {
    // A whitespace-only result prints nothing; any other text must parse as JSON, or the command
    // fails after the script's console output has already been written.
    if (text::trimSpace(raw).empty()) return {};
    TRY_ASSIGN(json::Value v, json::parseGeneric(raw), "parsing exec result JSON: %w");
    return json::jsonPrintTo(out, v, json::C1Controls::Escaped);
}

namespace {

// One script image (number n, from 1) in a new temporary file; returns its path.
Result<std::string> saveExecImage(const std::string& image, std::size_t n, const std::string& prefix) {
    std::string ext = execImageExt(image);
    auto comma = image.find(',');
    std::string_view payload = comma == std::string::npos ? std::string_view(image)
                                                          : std::string_view(image).substr(comma + 1);
    // payload.size()/4*3 estimates the decoded size before decoding, so an oversized image is
    // refused without allocating it; e.g. 44739248 base64 characters estimate 33554436 bytes, just
    // over 32 MiB.
    if (payload.size() / 4 * 3 > kMaxExecImageBytes)
        return fail(fmt::format("exec image {} is larger than {} MiB", n, kMaxExecImageBytes >> 20));
    TRY_ASSIGN(std::string bytes, base64::decode(payload), "decoding exec image: %w");
    TRY_ASSIGN(fs::TempFile file, fs::openTempFile(prefix, ext), "creating temp image file: %w");
    const std::string& path = file.path;
    // On a failed write the descriptor is released and the partial file removed; a removal failure
    // is ignored so that the write error is the one reported.
    if (auto st = fs::writeAll(file.fd.get(), bytes, path); !st) {
        file.fd.reset();
        (void)fs::removeIfExists(path);
        return fail(std::move(st).error().wrap("writing exec image: %w"));
    }
    if (auto st = file.fd.close(path); !st) {
        (void)fs::removeIfExists(path);
        return fail(std::move(st).error().wrap("closing exec image file: %w"));
    }
    return path;
}

}  // namespace

Status outputExecResult(client::ExecResponse resp, bool json, const ExecErrorFormatter& formatError,
                        std::ostream& out) {
    return outputExecResult(std::move(resp), json, formatError, "tolvo-exec-", out);
}

Status outputExecResult(client::ExecResponse resp, bool json, const ExecErrorFormatter& formatError,
                        const std::string& imagePrefix, std::ostream& out) {
    if (json) {
        // Reset before toJSON so the printed document leaves out the workbook bytes.
        resp.file.reset();  // workbook bytes are never printed
        TRY(json::jsonPrintTo(out, resp.toJSON()));
    } else {
        out << resp.stdoutText;  // the script's own console output, as it wrote it
        if (resp.ok) {
            TRY(printExecResult(resp.result, out));
        } else {
            out << text::visible(formatError(resp.error), true) << "\n";
        }
        // The count is checked after the console output and result are printed but before any
        // image file is written.
        if (resp.images.size() > kMaxExecImages)
            return fail(fmt::format("too many exec images: {} (at most {})", resp.images.size(), kMaxExecImages));
        // Images are numbered from 1 in error messages; a failing image stops the loop and leaves
        // the files already written, whose paths were already printed.
        for (std::size_t i = 0; i < resp.images.size(); ++i) {
            TRY_ASSIGN(std::string path, saveExecImage(resp.images[i], i + 1, imagePrefix));
            out << path << "\n";
        }
    }
    // The failure exit comes last, so a failed script still gets its output, error line and images
    // printed first.
    if (!resp.ok) return exitWith(1);
    return {};
}

// ---------------------------------------------------------------- targets

Result<std::string> resolveExecWorkbookPath(const std::string& path, bool create, std::ostream& err) {
    // Existing targets only pass through fixExcelExtension; the .xlsx and existence checks apply
    // to --create paths alone.
    if (!create) return fixExcelExtension(path, err);

    // The extension is lower-cased before comparing, so "book.XLSX" is accepted.
    if (text::toLower(fs::extension(path)) != ".xlsx") return failCoded("usage", "--create requires a target path ending in .xlsx");
    TRY(checkCreateTarget(path));
    return path;
}

Status checkCreateTarget(const std::string& path) {
    struct stat st{};
    // Anything already at the path, file or directory, is refused.
    if (::stat(path.c_str(), &st) == 0) return fail("--create requires a target path that does not already exist");
    // ENOTDIR: a leading element is a file, so the target cannot exist
    // either; the parent check below names the problem.
    if (errno != ENOENT && errno != ENOTDIR)
        return fail(fs::osError("stat", path, errno).wrap("checking target path: %w"));

    std::string parent = fs::dirName(path);
    if (::stat(parent.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail("parent directory does not exist: " + parent);
        // A parent stat failure other than ENOENT, such as a permission error, is reported as the
        // OS error.
        return fail(fs::osError("stat", parent, errno).wrap("checking parent directory: %w"));
    }
    if (!S_ISDIR(st.st_mode)) return fail("parent path is not a directory: " + parent);
    return {};
}

// The limit checks run before the source is read, so an invalid limit fails without consuming
// stdin or opening the script file.
Result<client::ExecArgs> buildExecArgs(Context& ctx, cli::Command& c, const ExecFlags& f, ExecCodeSource source) {
    TRY(validateExecPositiveFlag(c, "timeout-ms", f.timeoutMs));
    TRY(validateExecNonNegativeFlag(c, "stdin-timeout-ms", f.stdinTimeoutMs));
    TRY(validateExecPositiveFlag(c, "max-output-chars", f.maxOutputChars));
    TRY_ASSIGN(std::string code, source(c, ctx.stdinFd, f));
    // A script of only whitespace is a usage error even when it came from a file or stdin.
    if (text::trimSpace(code).empty()) return failCoded("usage", "exec code must not be empty");
    TRY_ASSIGN(std::string input, parseExecInput(f.inputJSON, c.flagChanged("input-json")));
    // input is reassigned to the merged text with the --input-file images added.
    TRY_ASSIGN(input, applyExecInputFiles(input, f.inputFiles));
    TRY_ASSIGN(std::string locale, resolveLocale(c, "locale", f.locale, true, true, ctx.env));

    client::ExecArgs req;
    req.code = std::move(code);
    req.input = std::move(input);
    req.locale = std::move(locale);
    // The limits are copied as given; 0 means the flag was left at its default.
    req.timeoutMS = f.timeoutMs;
    req.maxOutputChars = f.maxOutputChars;
    return req;
}

}  // namespace tolvo::cmd
