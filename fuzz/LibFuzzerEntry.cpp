// libFuzzer's entry point; TRELVO_FUZZ_ENTRY names the target's function.

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return trelvo::fuzz::TRELVO_FUZZ_ENTRY(trelvo::fuzz::Input(data, size));
}
