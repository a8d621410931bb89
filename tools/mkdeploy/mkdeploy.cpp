// Writes a deployment file with fresh random values, readable by its owner
// only. For demonstrations and tests: a real deployment takes its values from
// the peers it must agree with (client programs, the upper system).
#include <cstdio>
#include <string>

#include "platform/Deployment.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkdeploy PATH\n  writes a new deployment file (never overwrites one)\n");
    return 1;
  }
  std::string error;
  if (!kelv::WriteRandomDeployment(argv[1], &error)) {
    std::fprintf(stderr, "mkdeploy: %s\n", error.c_str());
    return 2;
  }
  return 0;
}
