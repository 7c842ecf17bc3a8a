// Replays the stored inputs of every fuzz target (fuzz/corpus/<target>/:
// seeds and every input a fuzzer once failed on) through the targets' own
// entry functions, so a fault they found cannot come back unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace tolvo {
namespace fuzz {
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
}  // namespace fuzz
namespace {

namespace stdfs = std::filesystem;

class FuzzRegress : public testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzRegress, StoredInputs) {
    const stdfs::path dir = stdfs::path(TOLVO_FUZZ_CORPUS) / GetParam().name;
    ASSERT_TRUE(stdfs::is_directory(dir)) << dir;
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            EXPECT_EQ(GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
                << file;
        } catch (const std::exception& e) {
            ADD_FAILURE() << file.filename().string() << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegress, testing::ValuesIn(fuzz::targets().begin(), fuzz::targets().end()),
                         [](const testing::TestParamInfo<fuzz::Target>& target) {
                             std::string name = target.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace tolvo
