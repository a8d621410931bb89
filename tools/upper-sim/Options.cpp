/*
 * Turns the simulator's command line into an Options record, going through the arguments once in
 * name and value pairs. Numbers are checked by a strict digit parser before they are narrowed to
 * their field's type. Fault and delay settings are not interpreted here: they become control
 * command texts, kept in the order given. Parsing stops at the first problem with a reason in the
 * error text, and fields filled before that point keep their new values.
 */
#include "Options.h"

#include <cstdlib>

namespace kelv::uppersim {
namespace {

// Accepts plain decimal digits only, so signs, blanks and "0x10" are refused, and *out is written
// only on success. At most ten characters are read. Where long has 32 bits, strtol clamps
// 9999999999 to LONG_MAX, which is still above every max passed here.
bool ToInt(const std::string& s, long max, long* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

const char* Usage() {
  return "usage: upper-sim --deploy PATH [--accounts PATH] [--port N] [--async-port N] [--sync-port N]\n"
         "                 [--date-token TEXT] [--log FILE] [--run-seconds N]\n"
         "                 [--threads N] [--request-log on|off]\n"
         "                 [--fault NAME]... [--late-ms N] [--sync-fault 'NAME ARGS']...\n"
         "--port serves both links on one port, told apart by the first byte a\n"
         "connection sends (0x00: asynchronous login frame, else synchronous\n"
         "registration); the per-link ports are served as well.\n"
         "--threads answers the asynchronous link's requests on N threads (1 to 16,\n"
         "default 1); a client connection's answers keep their order either way.\n"
         "--request-log off leaves out the line per request (for load runs).\n"
         "Port 0 picks a free port; the ports are printed as PORT=n (with --port),\n"
         "ASYNC_PORT=n and SYNC_PORT=n.\n"
         "Faults: refuse-login late foreign-id unknown-func unknown-empty malformed\n"
         "        zero-rows drop refuse-connect\n"
         "Sync faults: registration KIND | reset-every on|off | reset-after N |\n"
         "             late N MS | foreign N | corrupt N | silent N\n"
         "Control lines on stdin: 'fault NAME on|off', 'late-ms N', 'drop',\n"
         "                        'sync NAME ARGS', 'quit'.\n";
}

// A repeated option overwrites its earlier value, except --fault, --late-ms and --sync-fault,
// which add a command each time.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      *error = "help";
      return false;
    }
    // Named before its value is looked for: an unknown option is not taken
    // for one that lacks a value, nor its value for an option.
    static const char* const kKnown[] = {"--deploy",   "--accounts", "--port",        "--async-port",
                                         "--sync-port", "--date-token", "--log",       "--run-seconds",
                                         "--fault",    "--late-ms",  "--sync-fault", "--threads",
                                         "--request-log"};
    bool known = false;
    for (const char* k : kKnown) known = known || a == k;
    if (!known) {
      *error = "unknown option " + a;
      return false;
    }
    if (i + 1 >= argc) {
      *error = "missing value for " + a;
      return false;
    }
    // The value is taken as it stands, even when it starts with dashes: "--log --help" logs to a
    // file named --help.
    std::string v = argv[++i];
    long n = 0;
    if (a == "--deploy") {
      o->deployPath = v;
    } else if (a == "--accounts") {
      o->accountsPath = v;
    } else if (a == "--port") {
      if (!ToInt(v, 65535, &n)) {
        *error = "bad port " + v;
        return false;
      }
      o->sharedPort = static_cast<int>(n);
    } else if (a == "--async-port" || a == "--sync-port") {
      if (!ToInt(v, 65535, &n)) {
        *error = "bad port " + v;
        return false;
      }
      (a == "--async-port" ? o->asyncPort : o->syncPort) = static_cast<uint16_t>(n);
    } else if (a == "--date-token") {
      o->dateToken = v;
    } else if (a == "--log") {
      o->logPath = v;
    } else if (a == "--run-seconds") {
      if (!ToInt(v, 86400 * 365, &n)) {
        *error = "bad seconds " + v;
        return false;
      }
      o->runSeconds = static_cast<int>(n);
    } else if (a == "--threads") {
      // ToInt has only an upper bound, so 0 needs its own test.
      if (!ToInt(v, 16, &n) || n < 1) {
        *error = "bad thread count " + v;
        return false;
      }
      o->threads = static_cast<size_t>(n);
    } else if (a == "--request-log") {
      if (v != "on" && v != "off") {
        *error = "--request-log takes on or off";
        return false;
      }
      o->requestLog = v == "on";
    } else if (a == "--fault") {
      // Written in the form of the stdin control lines: "--fault late" becomes "fault late on".
      // The name is not checked here.
      o->commands.push_back("fault " + v + " on");
    } else if (a == "--late-ms") {
      o->commands.push_back("late-ms " + v);
    } else if (a == "--sync-fault") {
      o->commands.push_back("sync " + v);
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  // Tested after the loop because --deploy may stand anywhere; an empty value counts as absent
  // too.
  if (o->deployPath.empty()) {
    *error = "--deploy is required";
    return false;
  }
  return true;
}

}  // namespace kelv::uppersim
