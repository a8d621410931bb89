#pragma once
// The simulator's command line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelv::uppersim {

struct Options {
  std::string deployPath;     // --deploy PATH (required)
  std::string accountsPath;   // --accounts PATH (default: the shipped sample)
  uint16_t asyncPort = 0;     // --async-port N
  uint16_t syncPort = 0;      // --sync-port N
  int sharedPort = -1;        // --port N: both links on one port (-1: none)
  std::string dateToken;      // --date-token TEXT
  std::string logPath;        // --log FILE
  int runSeconds = 0;         // --run-seconds N (0: until a signal or "quit")
  size_t threads = 1;         // --threads N: threads answering the asynchronous link
  bool requestLog = true;     // --request-log on|off: a log line per request
  // Control commands to apply at start, from --fault, --late-ms and --sync-fault.
  std::vector<std::string> commands;
};

// Parses argv; false with a reason (or "help" for --help).
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* Usage();

}  // namespace kelv::uppersim
