// The fuzz targets' entry functions, shared by the libFuzzer programs
// (fuzz/main.cpp, `make fuzz`) and the unit test that replays the stored
// inputs in fuzz/corpus/<target>/ through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvo::fuzz {

// One target: every input must return 0 and never fail a check.
using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;  // also the folder of its stored inputs
    Entry run;
};

// Every target, in a fixed order.
std::span<const Target> targets();

int retryAfter(const std::uint8_t* data, std::size_t size);
int cellRange(const std::uint8_t* data, std::size_t size);
int errorBody(const std::uint8_t* data, std::size_t size);
int jsonWriter(const std::uint8_t* data, std::size_t size);
int setCookie(const std::uint8_t* data, std::size_t size);
int cookiesJson(const std::uint8_t* data, std::size_t size);
int configJson(const std::uint8_t* data, std::size_t size);
int cacheJson(const std::uint8_t* data, std::size_t size);
int pngDiff(const std::uint8_t* data, std::size_t size);
int multipartName(const std::uint8_t* data, std::size_t size);
int sniff(const std::uint8_t* data, std::size_t size);
int websocketFrames(const std::uint8_t* data, std::size_t size);
int rpcLines(const std::uint8_t* data, std::size_t size);
int redactText(const std::uint8_t* data, std::size_t size);
int cliArgs(const std::uint8_t* data, std::size_t size);
int httpHeader(const std::uint8_t* data, std::size_t size);
int replyRecords(const std::uint8_t* data, std::size_t size);

// ---------------------------------------------------------------- helpers

// A property that must hold for every input. A failure aborts under
// libFuzzer (so the input is kept as a crash) and throws CheckFailed in the
// unit test, which then names the stored input.
[[noreturn]] void checkFailed(const char* condition, const char* file, int line, const std::string& detail);
#define FUZZ_CHECK(cond, detail)                                                          \
    do {                                                                                  \
        if (!(cond)) ::tolvo::fuzz::checkFailed(#cond, __FILE__, __LINE__, (detail));      \
    } while (0)

// A folder of this process's own, made on first use and removed at exit.
const std::string& scratchDir();

// Writes bytes to the file at path, replacing it; false on failure.
bool writeFile(const std::string& path, std::string_view bytes);
// The whole file, or nothing when it cannot be read.
std::string readFile(const std::string& path);

// Cuts input into the text before the first separator and the rest (all of
// it into head when there is none).
struct Split {
    std::string_view head, rest;
};
Split splitAt(std::string_view input, char separator);

}  // namespace tolvo::fuzz
