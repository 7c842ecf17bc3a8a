// Script sources, input assembly and result printing shared by the exec
// commands, and the target checks of a new workbook.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cmd/common/exec.h"
#include "platform/base64.h"
#include "support.h"

namespace tolvo::cmd {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

// Content detection reports these bytes as image/png, as ImageTypes expects.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;
// Detected as image/gif whatever the extension, as the anim.png case expects.
const std::string kGIF = "GIF89a\x01\0\x01\0\x80\0\0"s;
// No content type is detected for these bytes, so the extension decides.
const std::string kUnknown = "\x01\x02\x03\x04\x05"s;

using test::Pipe;
using test::TempDir;

// A leaf with the exec flags that records what its handler computed.
struct ExecCommand {
    // A bare leaf with no real handler; run is set for each call.
    cli::Command cmd{"exec <file>", "Exec"};
    ExecFlags flags;
    std::ostringstream sink;
    ExecCommand() {
        addExecSourceFlags(cmd.flags(), flags, "JavaScript");
        addExecInputFileFlag(cmd.flags(), flags);
        addExecLimitFlags(cmd.flags(), flags);
        // Sends both streams to sink, so parse and usage messages stay out of the test output.
        cmd.setOutput(&sink, &sink);
    }
    // Parses args, then runs body in the handler.
    Status run(const std::vector<std::string>& args, std::function<Status(cli::Command&)> body) {
        // The handler captures body by reference, which is sound because execute runs it before
        // run returns.
        cmd.run = [&](cli::Command& c, const cli::Args&) { return body(c); };
        return cmd.execute(args);
    }
};

TEST(ExecSource, OneSourceRule) {
    TempDir dir;
    std::string script = dir.write("s.js", "return 1;\n");
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the source, or the error text when err
        bool err;
    };
    // An empty string still counts as a given source, so "--code" "" "--expr" "" is two sources,
    // and "--code" "" alone yields an empty script; --expr is trimmed and wrapped as "return ( …
    // );", keeping its inner spaces.
    const Case cases[] = {
        {{}, "provide exactly one code source: --code, --script, --stdin, or --expr", true},
        {{"--code", "x", "--stdin"}, "provide exactly one code source: --code, --script, --stdin, or --expr", true},
        {{"--code", "", "--expr", ""}, "provide exactly one code source: --code, --script, --stdin, or --expr", true},
        {{"--code", ""}, "", false},
        {{"--code", "  return 1;\n"}, "  return 1;\n", false},
        {{"--expr", " 1 + 2 "}, "return ( 1 + 2 );", false},
        {{"--expr", "a; b"}, "--expr is for single expressions; use --code for multi-statement scripts", true},
        {{"--expr", "a\nb"}, "--expr is for single expressions; use --code for multi-statement scripts", true},
        {{"--expr", "a\rb"}, "--expr is for single expressions; use --code for multi-statement scripts", true},
        {{"--expr", " \t"}, "--expr must not be empty", true},
        {{"--script", script}, "return 1;\n", false},
        {{"--script", " "}, "--script requires a path", true},
        {{"--script", dir / "missing.js"},
         "reading script file: open " + (dir / "missing.js") + ": no such file or directory", true},
    };
    for (const auto& c : cases) {
        ExecCommand e;
        // Starts as a failure, so a handler that never ran cannot pass as a success.
        Result<std::string> got = fail("not run");
        // Parsing itself must succeed, because every expected error comes from
        // resolveExecCodeSource.
        ASSERT_TRUE(e.run(c.args, [&](cli::Command& cmd) {
            // The stdin descriptor is -1; the one case that names --stdin fails on the source
            // count, so the count is checked before stdin is read.
            got = resolveExecCodeSource(cmd, -1, e.flags);
            return Status();
        }));
        std::string shown = testing::PrintToString(c.args);
        if (c.err) {
            ASSERT_FALSE(got) << shown;
            EXPECT_EQ(got.error().text(), c.want) << shown;
        } else {
            ASSERT_TRUE(got) << shown << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << shown;
        }
    }
}

TEST(ExecSource, NumericFlagsOnlyWhenGiven) {
    struct Case {
        std::vector<std::string> args;
        std::string want;  // empty: accepted
    };
    // The timeout and output limits must be above zero, but a stdin timeout of 0 is accepted,
    // since 0 turns the limit off.
    const Case cases[] = {
        {{}, ""},
        {{"--timeout-ms", "0"}, "--timeout-ms must be > 0"},
        {{"--max-output-chars", "-5"}, "--max-output-chars must be > 0"},
        {{"--timeout-ms", "1", "--max-output-chars", "1", "--stdin-timeout-ms", "0"}, ""},
        {{"--stdin-timeout-ms", "-1"}, "--stdin-timeout-ms must be >= 0"},
    };
    for (const auto& c : cases) {
        ExecCommand e;
        Status got;
        ASSERT_TRUE(e.run(c.args, [&](cli::Command& cmd) {
            // TRY returns the first failure, so when several flags are bad, the order of these
            // checks decides which one is reported.
            got = [&]() -> Status {
                TRY(validateExecPositiveFlag(cmd, "timeout-ms", e.flags.timeoutMs));
                TRY(validateExecNonNegativeFlag(cmd, "stdin-timeout-ms", e.flags.stdinTimeoutMs));
                TRY(validateExecPositiveFlag(cmd, "max-output-chars", e.flags.maxOutputChars));
                return {};
            }();
            return Status();
        }));
        // A successful Status is shown as an empty string to match an accepted case.
        EXPECT_EQ(got ? "" : got.error().text(), c.want) << testing::PrintToString(c.args);
    }
}

TEST(ExecStdin, ReadsToEndOfInput) {
    Pipe p;
    p.put("console.log(1)\n");
    p.closeWriter();
    // The writer is already closed, so the read reaches EOF well inside the 2000 ms limit.
    auto got = readExecStdinWithTimeout(p.in.get(), 2000);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "console.log(1)\n");

    // No limit: waits for a writer that is slow to finish.
    Pipe slow;
    // Writes in two parts 100 ms apart; with a timeout of 0, the read must keep waiting until
    // closeWriter instead of returning "return ".
    std::thread writer([&] {
        slow.put("return ");
        std::this_thread::sleep_for(100ms);
        slow.put("2");
        slow.closeWriter();
    });
    got = readExecStdinWithTimeout(slow.in.get(), 0);
    // Joined only after the read, which returns only once the writer has closed the pipe.
    writer.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "return 2");
}

// Standard input is held to the bound of a document: up to it is read,
// one byte more fails at once (the writer need not finish), and without a
// time-out a device that never ends cannot fill memory.
TEST(ExecStdin, HeldToTheDocumentBound) {
    Pipe exact;
    exact.put("0123456789");
    exact.closeWriter();
    // A bound of 10 with exactly 10 bytes is accepted: the bound is inclusive.
    auto got = readExecStdinWithTimeout(exact.in.get(), 2000, 10);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "0123456789");

    Pipe over;
    over.put("0123456789x");  // and never closed
    // 11 bytes with the writer still open and no timeout: the read must fail as soon as it sees
    // the 11th byte rather than wait for EOF, or the test would hang.
    got = readExecStdinWithTimeout(over.in.get(), 0, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "read /dev/stdin: larger than 10 bytes");

    fs::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    // /dev/zero never ends; with no bound given, the default of 25 MiB stops the read.
    got = readExecStdinWithTimeout(zero.get(), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "read /dev/stdin: larger than 25 MiB");
}

TEST(ExecStdin, InputThatNeverEndsTimesOut) {
    Pipe p;
    p.put("partial");
    auto start = clock_type::now();
    // The writer stays open, so only the 150 ms limit can end this read.
    auto got = readExecStdinWithTimeout(p.in.get(), 150);
    auto took = clock_type::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "timed out waiting for stdin EOF after 150ms (use --stdin-timeout-ms=0 to disable)");
    // The wait lasts at least the limit, and the 2 s ceiling catches a read that ignores it.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);

    // Through the flags, with the source's context.
    ExecCommand e;
    Result<std::string> viaFlags = fail("not run");
    // Through the flags, the same timeout error gets the "reading --stdin: " prefix.
    ASSERT_TRUE(e.run({"--stdin", "--stdin-timeout-ms", "50"}, [&](cli::Command& cmd) {
        viaFlags = resolveExecCodeSource(cmd, p.in.get(), e.flags);
        return Status();
    }));
    ASSERT_FALSE(viaFlags);
    EXPECT_EQ(viaFlags.error().text(),
              "reading --stdin: timed out waiting for stdin EOF after 50ms (use --stdin-timeout-ms=0 to disable)");
}

TEST(ExecInput, ParseInputJSON) {
    // Without --input-json the text is ignored and "{}" is used; with it, the text is kept as
    // written, including the literal 2.50.
    EXPECT_EQ(parseExecInput("ignored", false).value(), "{}");
    EXPECT_EQ(parseExecInput("[1, 2.50]", true).value(), "[1, 2.50]");
    EXPECT_EQ(parseExecInput("null", true).value(), "null");
    auto bad = parseExecInput("", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid --input-json: unexpected end of JSON input");
    // Content after a complete JSON value is rejected.
    EXPECT_FALSE(parseExecInput("{\"a\":1} x", true));
}

TEST(ExecInput, InputFileSpecs) {
    struct Case {
        const char* arg;
        const char* key;
        const char* path;  // null: error
        const char* err;
    };
    // The key is trimmed but the path after "@" is kept as written, spaces included; only the
    // first "=" splits, so "k=@x=y" gives path "x=y"; keys containing "." or "[" are refused.
    const Case cases[] = {
        {"logo=@./logo.png", "logo", "./logo.png", ""},
        {" logo =@ a b.png", "logo", " a b.png", ""},
        {"k=@x=y", "k", "x=y", ""},
        {"logo", nullptr, nullptr, "--input-file must use key=@path"},
        {"=@a.png", nullptr, nullptr, "--input-file must use key=@path"},
        {" =@a.png", nullptr, nullptr, "--input-file must use key=@path"},
        {"logo=@", nullptr, nullptr, "--input-file must use key=@path"},
        {"logo=a.png", nullptr, nullptr, "--input-file must use key=@path"},
        {"a.b=@x.png", nullptr, nullptr, "--input-file key \"a.b\" must be a top-level input key"},
        {"a[0]=@x.png", nullptr, nullptr, "--input-file key \"a[0]\" must be a top-level input key"},
    };
    for (const auto& c : cases) {
        auto got = parseExecInputFileSpec(c.arg);
        if (c.path) {
            ASSERT_TRUE(got) << c.arg << ": " << got.error().text();
            EXPECT_EQ(got->first, c.key) << c.arg;
            EXPECT_EQ(got->second, c.path) << c.arg;
        } else {
            ASSERT_FALSE(got) << c.arg;
            EXPECT_EQ(got.error().text(), c.err) << c.arg;
        }
    }
}

TEST(ExecInput, ImageTypes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* want;
    };
    // Detected content wins over the extension; only unrecognised bytes fall back to it, and there
    // .gif is not mapped; text bytes are reported as text even under .png.
    const Case cases[] = {
        {"logo.dat", kPNG, "image/png"},  // the content decides
        {"logo.jpg", kPNG, "image/png"},
        {"photo", "\xFF\xD8\xFF\xDB"s, "image/jpeg"},
        {"logo.png", kUnknown, "image/png"},  // unrecognised bytes: the extension decides
        {"LOGO.JPEG", kUnknown, "image/jpeg"},
        {"logo.gif", kUnknown, "application/octet-stream"},
        {"logo.bin", kUnknown, "application/octet-stream"},
        {"anim.png", kGIF, "image/gif"},
        {"notes.png", "just text\n", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(execImageContentType(c.name, c.bytes), c.want) << c.name;
}

TEST(ExecInput, InputFilesBecomeDataURIs) {
    TempDir dir;
    const std::string png = dir.write("logo.dat", kPNG);
    const std::string gif = dir.write("anim.png", kGIF);
    const std::string odd = dir.write("mark.png", kUnknown);
    const std::string uri = "data:image/png;base64," + base64::encode(kPNG);

    // Members of the given object keep their order and literals.
    auto got = applyExecInputFiles(R"({"n": 1.50, "s": "<x>"})", {"logo=@" + png, "mark=@" + odd});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, R"({"n":1.50,"s":"\u003cx\u003e","logo":")" + uri + R"(","mark":"data:image/png;base64,)" +
                        base64::encode(kUnknown) + "\"}");
    EXPECT_EQ(applyExecInputFiles("{}", {"logo=@" + png}).value(), "{\"logo\":\"" + uri + "\"}");
    // With no files, even a non-object input comes back unchanged.
    EXPECT_EQ(applyExecInputFiles("[1]", {}).value(), "[1]");

    struct Case {
        std::string input;
        std::vector<std::string> fileArgs;
        std::string err;
    };
    // A duplicate file key, after trimming " logo", is reported as a conflict in the same way as a
    // key already in the input; GIF content is refused because only PNG and JPEG are allowed.
    const Case cases[] = {
        {"[1]", {"logo=@" + png}, "--input-file requires --input-json to be omitted or contain a JSON object"},
        {"null", {"logo=@" + png}, "--input-file requires --input-json to be omitted or contain a JSON object"},
        {R"({"logo": 1})", {"logo=@" + png}, "--input-file key \"logo\" conflicts with --input-json"},
        {"{}", {"logo=@" + png, " logo=@" + png}, "--input-file key \"logo\" conflicts with --input-json"},
        {"{}", {"anim=@" + gif}, "--input-file anim: unsupported image type \"image/gif\"; expected PNG or JPEG"},
        {"{}", {"x=@" + dir / "none.png"},
         "--input-file x: reading file: open " + dir / "none.png" + ": no such file or directory"},
        {"{}", {"x=" + png}, "--input-file must use key=@path"},
        // A device that never ends stops at the bound of a document.
        {"{}", {"z=@/dev/zero"}, "--input-file z: reading file: read /dev/zero: larger than 25 MiB"},
    };
    for (const auto& c : cases) {
        auto r = applyExecInputFiles(c.input, c.fileArgs);
        // On failure this prints the expected text, which identifies the case.
        ASSERT_FALSE(r) << c.err;
        EXPECT_EQ(r.error().text(), c.err);
    }
}

TEST(ExecOutput, ErrorLinesAndImageExtensions) {
    using client::ExecError;
    // The name is shown only together with a code: "name (code): message"; a code alone gives
    // "code: message"; an empty message always yields "execution failed".
    EXPECT_EQ(formatExecError(std::nullopt), "execution failed");
    EXPECT_EQ(formatExecError(ExecError{"TypeError", "E1", "bad"}), "TypeError (E1): bad");
    EXPECT_EQ(formatExecError(ExecError{"", "E1", "bad"}), "E1: bad");
    EXPECT_EQ(formatExecError(ExecError{"TypeError", "", "bad"}), "bad");
    EXPECT_EQ(formatExecError(ExecError{"", "", "bad"}), "bad");
    EXPECT_EQ(formatExecError(ExecError{"TypeError", "", ""}), "execution failed");
    EXPECT_EQ(formatExecError(ExecError{}), "execution failed");

    // The extension comes from the media type before the first comma: jpeg maps to .jpg, webp and
    // png keep their names, and anything else, including input with no comma, falls back to .png.
    EXPECT_EQ(execImageExt("data:image/webp;base64,AAAA"), ".webp");
    EXPECT_EQ(execImageExt("data:image/jpeg;base64,AAAA"), ".jpg");
    EXPECT_EQ(execImageExt("data:image/png;base64,AAAA"), ".png");
    EXPECT_EQ(execImageExt("data:image/gif;base64,AAAA"), ".png");
    EXPECT_EQ(execImageExt("image/webp"), ".png");  // no comma: no header
    EXPECT_EQ(execImageExt("data:x,image/webp"), ".png");
}

TEST(ExecOutput, ResultReprintedAsGenericJSON) {
    std::ostringstream out;
    // The result is parsed and printed again: keys are sorted, indent is two spaces, and numbers
    // pass through double precision, so 2.50 → 2.5, 1e21 → 1e+21, 0.0000001 → 1e-7, and
    // 12345678901234567890 → 12345678901234567000; "<&>" is escaped.
    ASSERT_TRUE(printExecResult(R"({"b": 1, "a": [2.50, 1e21, 0.0000001, 12345678901234567890, "<&>"]})", out));
    EXPECT_EQ(out.str(),
              "{\n  \"a\": [\n    2.5,\n    1e+21,\n    1e-7,\n    12345678901234567000,\n    \"\\u003c\\u0026\\u003e\"\n"
              "  ],\n  \"b\": 1\n}\n");
    std::ostringstream none;
    // A result that is only whitespace prints nothing and succeeds.
    ASSERT_TRUE(printExecResult(" \n", none));
    EXPECT_EQ(none.str(), "");
    auto bad = printExecResult("{", none);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "parsing exec result JSON: unexpected end of JSON input");
}

// Points TMPDIR at a private folder for the images.
struct TmpDirEnv {
    TempDir dir;
    // Declared after dir, so it is destroyed first and TMPDIR is restored before the folder is
    // removed.
    test::ScopedEnv env{"TMPDIR", dir.path.string()};
    std::vector<std::string> files() const { return dir.names(); }
};

client::ExecResponse failedWithImages() {
    client::ExecResponse r;
    r.ok = false;
    // Has no trailing newline, so the error text follows on the same output line.
    r.stdoutText = "step 1";  // no newline of its own
    r.error = client::ExecError{"Error", "SCRIPT_ERROR", "boom"};
    // The third image is bare base64 with no data-URI header.
    r.images = {"data:image/png;base64," + base64::encode(kPNG), "data:image/webp;base64,UklGRg==",
                base64::encode("raw")};
    r.file = "UEsDBA==";
    return r;
}

TEST(ExecOutput, FailedScriptPrintsEverythingThenExitsOne) {
    TmpDirEnv tmp;
    std::ostringstream out;
    // Text mode: output is printed first, then a failed script turns into exit status 1 rather
    // than a plain error.
    auto st = outputExecResult(failedWithImages(), false, formatExecError, out);
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().is<ExitError>());
    EXPECT_EQ(st.error().as<ExitError>()->code, 1);

    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "step 1Error (SCRIPT_ERROR): boom");
    // Each image is written to its own file; the header-less third one falls back to .png, and the
    // webp payload "UklGRg==" decodes to "RIFF".
    std::vector<std::pair<std::string, std::string>> want = {{".png", kPNG}, {".webp", "RIFF"}, {".png", "raw"}};
    for (const auto& [ext, bytes] : want) {
        ASSERT_TRUE(std::getline(lines, line));
        // Each line is the path of one image written in TMPDIR, with the "tolvo-exec-" prefix, the
        // expected extension and the decoded bytes.
        EXPECT_EQ(stdfs::path(line).parent_path(), tmp.dir.path);
        EXPECT_TRUE(stdfs::path(line).filename().string().starts_with("tolvo-exec-")) << line;
        EXPECT_EQ(stdfs::path(line).extension(), ext);
        EXPECT_EQ(test::readAll(line), bytes);
    }
    EXPECT_FALSE(std::getline(lines, line));
    // Exactly three image files and nothing else, so the workbook bytes in file were not written
    // out.
    EXPECT_EQ(tmp.files().size(), 3u);
}

TEST(ExecOutput, SuccessAndJSONMode) {
    TmpDirEnv tmp;
    client::ExecResponse ok;
    ok.ok = true;
    ok.stdoutText = "hi\n";
    ok.result = R"({"b":1,"a":2.50})";
    std::ostringstream out;
    ASSERT_TRUE(outputExecResult(ok, false, formatExecError, out));
    // stdout is printed as received, followed by the result reprinted with sorted keys and 2.50
    // shown as 2.5.
    EXPECT_EQ(out.str(), "hi\n{\n  \"a\": 2.5,\n  \"b\": 1\n}\n");

    // JSON: the record as received (the raw result untouched), without the
    // workbook bytes, and no image files.
    std::ostringstream js;
    // JSON mode still ends a failed script with exit status 1, but it only embeds the images as
    // data URIs and writes no files.
    auto st = outputExecResult(failedWithImages(), true, formatExecError, js);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().as<ExitError>()->code, 1);
    EXPECT_EQ(js.str().find("\"file\""), std::string::npos);
    EXPECT_NE(js.str().find("\"images\": [\n    \"data:image/png;base64,"), std::string::npos) << js.str();
    EXPECT_TRUE(tmp.files().empty());

    ok.revisionID = "rev_2";
    ok.file = "UEsDBA==";
    std::ostringstream js2;
    ASSERT_TRUE(outputExecResult(ok, true, formatExecError, js2));
    // Keys follow the record's order; the result keeps its member order and the literal 2.50; file
    // is left out, and no error or images keys appear for a success without them.
    EXPECT_EQ(js2.str(),
              "{\n  \"ok\": true,\n  \"stdout\": \"hi\\n\",\n  \"result\": {\n    \"b\": 1,\n    \"a\": 2.50\n  },\n"
              "  \"revision_id\": \"rev_2\"\n}\n");
}

TEST(ExecOutput, UndecodableImageEndsTheCommand) {
    TmpDirEnv tmp;
    client::ExecResponse r;
    r.ok = true;
    // The second payload is not valid base64, so decoding fails after the first image has already
    // been written.
    r.images = {"data:image/png;base64," + base64::encode(kPNG), "data:image/png;base64,not base64"};
    std::ostringstream out;
    auto st = outputExecResult(r, false, formatExecError, out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("decoding exec image: illegal base64 data at input byte "))
        << st.error().text();
    EXPECT_EQ(tmp.files().size(), 1u);  // the earlier image stays
}

TEST(ExecTarget, CreateChecks) {
    TempDir dir;
    dir.write("exists.xlsx", "PK\x03\x04");
    dir.write("file.txt", "x");
    struct Case {
        std::string path;
        std::string err;  // empty: accepted unchanged
    };
    // The .xlsx check ignores case and needs the final component to end in ".xlsx", so "xlsx" and
    // "d.xlsx/new" fail; after that come the existence check and then the parent check.
    const Case cases[] = {
        {dir / "new.xlsx", ""},
        {dir / "NEW.XLSX", ""},
        {dir / "new.xlsm", "--create requires a target path ending in .xlsx"},
        {dir / "new.xls", "--create requires a target path ending in .xlsx"},
        {dir / "xlsx", "--create requires a target path ending in .xlsx"},
        {dir / "d.xlsx/new", "--create requires a target path ending in .xlsx"},
        {dir / "exists.xlsx", "--create requires a target path that does not already exist"},
        {dir / "missing/new.xlsx", "parent directory does not exist: " + dir / "missing"},
        {dir / "file.txt/new.xlsx", "parent path is not a directory: " + dir / "file.txt"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        // The true argument selects the create checks; they must write nothing to err, whether the
        // path is accepted or not.
        auto got = resolveExecWorkbookPath(c.path, true, err);
        if (c.err.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().text();
            EXPECT_EQ(*got, c.path);
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().text(), c.err);
        }
        EXPECT_EQ(err.str(), "");
    }
    // Resolving only checks the path; even an accepted target is not created.
    EXPECT_FALSE(stdfs::exists(dir / "new.xlsx"));
}

}  // namespace
}  // namespace tolvo::cmd
