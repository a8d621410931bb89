// Program files offered for download come from outside: their version
// resource must never make the reader step out of the bytes it was given.
#include <cstddef>
#include <cstdint>

#include "platform/FileVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = kelv::ReadFileVersion(data, size);
  if (v && v->size() > 4 * 65536) __builtin_trap();
  return 0;
}
