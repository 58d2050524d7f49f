// The libFuzzer entry of one target; OVRIN_FUZZ_TARGET names it (see CMakeLists.txt).
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ovrin::fuzz::OVRIN_FUZZ_TARGET(data, size);
}
