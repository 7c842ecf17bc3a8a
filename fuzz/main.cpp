// One libFuzzer program per target: TOLVO_FUZZ_ENTRY names its entry function.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tolvo::fuzz::TOLVO_FUZZ_ENTRY(data, size);
}
