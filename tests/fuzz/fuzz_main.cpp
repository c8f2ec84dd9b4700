// libFuzzer entry: every input is one small measured run merged in-process.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_one_input(data, size);
    return 0;
}
