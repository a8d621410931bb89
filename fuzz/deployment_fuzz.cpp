// The deployment file is a local file, but it is read at start-up before
// anything else and a damaged or hostile one must not bring the program
// down. The fuzz bytes are the file, written owner-only into a private
// temporary folder (now and then group-readable, which must be refused).
// A loaded file must give settings that keep every documented rule; a
// refused one must leave the settings in use as they were.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/FuzzTempDir.h"
#include "platform/Deployment.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

std::string gDir;

void WriteFile(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  Check(fd >= 0);
  Check(::fchmod(fd, mode) == 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void CheckSettings(const kelv::DeploymentSettings& s) {
  Check(s.clientCipherKey.size() == 8);
  for (int i = 0; i < 256; ++i) {
    const uint8_t j = s.substitutionTable[static_cast<size_t>(i)];
    Check(s.substitutionTable[j] == i);
  }
  Check(s.scramblerFallback.size() == 27);
  for (char c : s.scramblerFallback) Check(c >= 0x20 && c <= 0x7E);
  Check(s.asyncLinkSecret.size() <= 1024);
  Check(s.syncPresetKey.size() <= 1024 && s.monitorTokenKey.size() <= 1024);
  Check(s.billServiceAddress.size() <= 1024 && s.supportMailbox.size() <= 1024);
  Check(s.syncPresetCipher >= 0 && s.syncPresetCipher <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = kelv::fuzz::MakeFuzzDir("deployment");
  Check(!gDir.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string path = gDir + "/" + kelv::kDeploymentFileName;
  const bool shared = size % 16 == 15;
  WriteFile(path, data, size, shared ? 0640 : 0600);

  auto before = std::make_shared<kelv::DeploymentSettings>();
  kelv::SetDeployment(before);
  std::string error;
  const bool ok = kelv::LoadDeployment(path, &error);
  const auto now = kelv::CurrentDeployment();
  if (ok) {
    Check(!shared);
    Check(now != nullptr && now != before);
    CheckSettings(*now);
    // The same file loads to the same settings.
    Check(kelv::LoadDeployment(path, nullptr));
    const auto again = kelv::CurrentDeployment();
    Check(again->clientCipherKey == now->clientCipherKey &&
          again->substitutionTable == now->substitutionTable &&
          again->scramblerFallback == now->scramblerFallback &&
          again->asyncLinkSecret == now->asyncLinkSecret && again->syncPresetKey == now->syncPresetKey);
  } else {
    Check(now == before);
    Check(!error.empty());
  }
  kelv::SetDeployment(nullptr);
  return 0;
}
