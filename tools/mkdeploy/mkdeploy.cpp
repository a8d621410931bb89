// Writes a deployment file with fresh random values, readable by its owner
// only. For demonstrations and tests: a real deployment takes its values from
// the peers it must agree with (client programs, the upper system).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Deployment.h"
#include "platform/Gbk.h"

namespace {

const char kUsage[] =
    "usage: mkdeploy [--] PATH\n"
    "       mkdeploy --help\n"
    "Writes a new deployment file of random values at PATH, readable by its\n"
    "owner only (mode 0600). An existing file is never overwritten. Put \"--\"\n"
    "before a PATH that starts with \"-\".\n"
    "Exit: 0 written, 1 bad command line, 2 the file could not be written.\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "mkdeploy: %s\n%s", why.c_str(), kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnd && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!optionsEnd && a == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) return Usage(paths.empty() ? "no PATH given" : "more than one PATH given");
  std::string error;
  if (!kelv::WriteRandomDeployment(paths[0], &error)) {
    // The reason is GBK, as the gateway logs it.
    std::fprintf(stderr, "mkdeploy: %s\n", kelv::GbkToUtf8(error).c_str());
    return 2;
  }
  return 0;
}
