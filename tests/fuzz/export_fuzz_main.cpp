// libFuzzer entry: every input is one trace exported in-process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/export_fuzz_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ExportFuzzOutcome outcome = run_export_fuzz_input(data, size);
    if (!outcome.problem.empty()) {
        std::fprintf(stderr, "tvx_export_fuzz: %s\n", outcome.problem.c_str());
        std::abort();
    }
    return 0;
}
