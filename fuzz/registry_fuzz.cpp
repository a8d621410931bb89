// The registry store is a local file, but one damaged by a crash, a full disk
// or a hand edit must not bring the program down, and must never be
// overwritten. The fuzz bytes are the store file, in a private temporary
// folder. Every key and value a store gives is read back through the
// accessor; a store that parses is changed and changed back, and must then
// read exactly as before (what is written is what is read).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTempDir.h"
#include "platform/Registry.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

std::string gDir;

void WriteStore(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  Check(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every key and value in listing order, with types and sizes; throws
// RegistryError when the store does not parse.
void Dump(kelv::Registry& reg, const std::string& path, std::string* out, int* budget) {
  if (--*budget < 0) return;
  Check(reg.OpenKey(path, false));
  Check(reg.HasCurrentKey());
  *out += "K " + path + "\n";
  for (const std::string& name : reg.GetValueNames()) {
    Check(reg.ValueExists(name));
    const kelv::RegType type = reg.GetDataType(name);
    const int64_t size = reg.GetDataSize(name);
    std::string data;
    switch (type) {
      case kelv::RegType::Integer:
        Check(size == 4);
        data = std::to_string(static_cast<uint32_t>(reg.ReadInteger(name)));
        break;
      case kelv::RegType::Binary:
        data = reg.ReadBinaryData(name);
        Check(size == static_cast<int64_t>(data.size()));
        break;
      default:
        data = reg.ReadString(name);
        Check(size == static_cast<int64_t>(data.size()) + 1);
        break;
    }
    *out += "V " + name + " " + std::to_string(static_cast<int>(type)) + " " + data + "\n";
  }
  reg.CloseKey();
  for (const std::string& sub : reg.GetKeyNames(path)) {
    Dump(reg, path.empty() ? sub : path + "\\" + sub, out, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = kelv::fuzz::MakeFuzzDir("registry");
  Check(!gDir.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  kelv::Registry reg(gDir);
  const std::string file = reg.StoreFile();
  WriteStore(file, data, size);
  const std::string original(reinterpret_cast<const char*>(data), size);

  std::string before;
  int budget = 200;
  bool parsed = true;
  try {
    Dump(reg, "", &before, &budget);
  } catch (const kelv::RegistryError&) {
    parsed = false;
  }
  if (!parsed) {
    // A damaged store refuses changes and stays as it was.
    bool refused = false;
    try {
      reg.OpenKey("FuzzProbe", true);
    } catch (const kelv::RegistryError&) {
      refused = true;
    }
    Check(refused);
    Check(ReadStore(file) == original);
    return 0;
  }
  Check(ReadStore(file) == original);
  if (budget < 0 || reg.KeyExists("FuzzProbe")) return 0;
  Check(reg.OpenKey("FuzzProbe\\Sub", true));
  reg.WriteString("v", "w");
  reg.WriteBinaryData("b", std::string("\0\xff", 2));
  Check(reg.ReadString("v") == "w");
  Check(reg.DeleteKey("FuzzProbe"));
  Check(!reg.HasCurrentKey());
  std::string after;
  budget = 200;
  Dump(reg, "", &after, &budget);
  Check(after == before);
  return 0;
}
