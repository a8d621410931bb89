// gwclient: a command-line trading client for the gateway, used by the tests,
// the demo and load runs. It writes and reads the 80-byte header by itself, so
// that it checks the gateway from the outside.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"
#include "tools/gwclient/Fleet.h"
#include "tools/gwclient/Reports.h"
#include "tools/gwclient/Download.h"
#include "tools/gwclient/LoadRun.h"
#include "tools/gwclient/Runner.h"
#include "tools/gwclient/Tags.h"

namespace {

using namespace kelv;
using namespace kelv::gwclient;

// Bounds that keep one run from swamping the host it runs on.
constexpr size_t kMaxInput = 1 << 20;
// 65536 bytes, a figure that Parse repeats by hand in its error message.
constexpr size_t kMaxRawHeader = 1 << 16;
// Also the count of a load run that gives no --count; the usage text repeats the number.
constexpr size_t kMaxCount = 10'000'000;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxInflight = 1000;
// One hour. ParseSeconds writes the 3600 out in its message, so the two must change together.
constexpr double kMaxSeconds = 3600;

// Printed by --help. The defaults and limits in it are plain text, copied from RunConfig, the
// constants above and the checks in Parse, so a change there needs one here.
const char kUsage[] =
    "usage: gwclient --port P --func ID [options]\n"
    "       gwclient list|download --port P ... (gwclient download --help)\n"
    "       gwclient reports|fleet --port P ... (gwclient fleet --help)\n"
    "\n"
    "Request:\n"
    "  --host H            gateway address (default 127.0.0.1)\n"
    "  --port P            gateway port (required)\n"
    "  --func ID           function id, 1 to 4 characters (required unless --raw-header)\n"
    "  --body TEXT         body as UTF-8 text, sent as GBK (default: read stdin)\n"
    "  --body-file PATH    body as raw bytes from a file, sent unchanged\n"
    "  --cipher C          cipher character: 0 plain, 1 DES, 2 two-pass; any other\n"
    "                      character is sent with a plain body (default 0)\n"
    "  --compress          zlib-compress the body (before enciphering) and set Compressed '1'\n"
    "  --deploy PATH       deployment file with the client key (default ./Deployment.conf),\n"
    "                      read only for ciphers 1 and 2\n"
    "  --account TEXT      Account field, up to 8 bytes (default blanks)\n"
    "  --handheld C        Handheld character (default 0)\n"
    "  --entry C           EntryWay character (default 3)\n"
    "  --reply-flag C      ReplyFlag character (default 0)\n"
    "  --status C          Status character (default 0)\n"
    "  --head-count N      Count field, 0..99999 (default 0)\n"
    "  --message TEXT      Message field as UTF-8 text, up to 32 GBK bytes (default NULs)\n"
    "  --raw-header TEXT   send these exact header bytes instead (escapes \\xNN \\0 \\n \\r \\t \\\\)\n"
    "  --raw-header-hex HEX  the same, given as hex digits\n"
    "  --keepalive         send \"Test\" in front of every request (alone when --count 0)\n"
    "\n"
    "Run:\n"
    "  --count N           requests in all, shared out over the connections (default 1)\n"
    "  --connections M     connections (default 1)\n"
    "  --inflight K        requests sent ahead of their replies per connection (default 1)\n"
    "  --load SECONDS      load run: send until then (and at most --count, default 10000000),\n"
    "                      print only the summary\n"
    "  --timeout SECONDS   a reply later than this is an error (default 10)\n"
    "  --json              one JSON line per reply (conn, seq, status, func, length,\n"
    "                      count, message, body)\n"
    "  --threads N         load run on N threads, each with its own share of the\n"
    "                      connections; prints a JSON summary\n"
    "  --rate R            open loop: R requests per second in all (with --load); a\n"
    "                      reply's latency counts from when its request was due\n"
    "  --never-read        pipeline requests for --load seconds, never read a reply\n"
    "  --idle SECONDS      open --connections connections, hold them idle, close them\n"
    "  --from ADDR         connect from this IPv4 address of the host\n"
    "  --sources N         with --from: connection i comes from ADDR + i mod N (a\n"
    "                      gateway takes only a share of its connections per address)\n"
    "  --tag FIRST         tagged run: every \"{tag}\" of the body becomes the request's\n"
    "                      own number, FIRST for the first request sent, then FIRST+1...\n"
    "  --expect TEXT       with --tag: a successful reply's body must hold TEXT with its\n"
    "                      one \"{tag}\" replaced by its request's number; the run counts\n"
    "                      right, wrong, duplicate, unasked and unanswered replies and the\n"
    "                      error replies by text, and exits 2 unless every request was\n"
    "                      answered once, with its own data or an error\n"
    "\n"
    "Exit: 0 every reply arrived (whatever its Status), 1 usage error,\n"
    "      2 connection, timeout or unreadable reply.\n";

// What Parse gathers and Main turns into a run. The account and message are already GBK here,
// while funcId, body and expect are still as typed and are converted later.
struct Options {
  RunConfig run;
  HeadFields head;
  bool funcGiven = false;
  // Unset differs from empty: an empty --body sends no body, while leaving out both body options
  // makes ReadBody read stdin.
  std::optional<std::string> body;       // UTF-8 text
  std::optional<std::string> bodyFile;
  std::optional<std::string> rawHeader;  // exact bytes
  std::string deploy = kDeploymentFileName;
  bool compress = false;
  bool keepalive = false;
  // Tells a typed --count from the default of 1, which a load run must not keep.
  bool countGiven = false;
  // When false, a raw header's own cipher byte decides the cipher.
  bool cipherGiven = false;
  LoadOptions load;
  std::optional<uint64_t> tagFirst;
  std::optional<std::string> expect;  // UTF-8
};

// Thrown by Usage and caught in main, which prints it and exits with 1. Main also uses it after
// parsing, for a bad body or key file.
struct UsageError {
  std::string what;
};

[[noreturn]] void Usage(const std::string& why) { throw UsageError{why}; }

// Lo and hi are both allowed. The empty check is needed because strtoull reads an empty string as
// 0 without an error, and the minus check because it would wrap a negative number round; errno
// catches overflow, and *end catches trailing text such as 12x.
size_t ParseSize(std::string_view name, const std::string& v, size_t lo, size_t hi) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n < lo || n > hi)
    Usage(std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
          std::to_string(hi));
  return static_cast<size_t>(n);
}

// Fractions such as 0.5 are accepted. Zero is refused, since a loadSeconds of 0 means no load run,
// and isfinite keeps out nan, which would pass both range tests.
double ParseSeconds(std::string_view name, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(d) || d <= 0 || d > kMaxSeconds)
    Usage(std::string(name) + " must be seconds above 0 and at most 3600");
  return d;
}

// Counts bytes, so a character that takes several bytes in UTF-8 is refused.
char ParseChar(std::string_view name, const std::string& v) {
  if (v.size() != 1) Usage(std::string(name) + " takes exactly one character");
  return v[0];
}

// Stops the run instead of sending a text with characters lost; name says in the message which
// option was at fault.
std::string ToGbk(std::string_view name, const std::string& utf8) {
  bool ok = true;
  std::string gbk = Utf8ToGbk(utf8, &ok);
  if (!ok) Usage(std::string(name) + " holds a character that GBK cannot write");
  return gbk;
}

// Reads the options from left to right, a later one replacing an earlier one. Checks that involve
// several options wait until after the loop, so their order on the command line doesn't matter.
Options Parse(int argc, char** argv) {
  Options o;
  // Moves i on to the value, so the loop doesn't take it for an option. A value that starts with
  // dashes is therefore accepted as it stands.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Usage(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.run.host = value(i);
    } else if (a == "--port") {
      o.run.port = static_cast<uint16_t>(ParseSize(a, value(i), 1, 65535));
    } else if (a == "--func") {
      o.head.funcId = value(i);
      o.funcGiven = true;
    } else if (a == "--body") {
      o.body = value(i);
    } else if (a == "--body-file") {
      o.bodyFile = value(i);
    } else if (a == "--cipher") {
      o.head.cipher = ParseChar(a, value(i));
      o.cipherGiven = true;
    } else if (a == "--compress") {
      o.compress = true;
    } else if (a == "--deploy") {
      o.deploy = value(i);
    } else if (a == "--account") {
      o.head.account = ToGbk(a, value(i));
    } else if (a == "--handheld") {
      o.head.handheld = ParseChar(a, value(i));
    } else if (a == "--entry") {
      o.head.entryWay = ParseChar(a, value(i));
    } else if (a == "--reply-flag") {
      o.head.replyFlag = ParseChar(a, value(i));
    } else if (a == "--status") {
      o.head.status = ParseChar(a, value(i));
    } else if (a == "--head-count") {
      o.head.count = static_cast<long>(ParseSize(a, value(i), 0, 99999));
    } else if (a == "--message") {
      o.head.message = ToGbk(a, value(i));
    } else if (a == "--raw-header" || a == "--raw-header-hex") {
      std::string why;
      const std::string v = value(i);
      // Both decoders return nothing and fill why when the text is malformed.
      auto bytes = a == "--raw-header" ? DecodeEscaped(v, &why) : DecodeHex(v, &why);
      if (!bytes) Usage(a + ": " + why);
      if (bytes->empty() || bytes->size() > kMaxRawHeader) Usage(a + " must give 1 to 65536 bytes");
      o.rawHeader = std::move(*bytes);
    } else if (a == "--keepalive") {
      o.keepalive = true;
    } else if (a == "--count") {
      o.run.count = ParseSize(a, value(i), 0, kMaxCount);
      o.countGiven = true;
    } else if (a == "--connections") {
      o.run.connections = ParseSize(a, value(i), 1, kMaxConnections);
    } else if (a == "--inflight") {
      o.run.inflight = ParseSize(a, value(i), 1, kMaxInflight);
    } else if (a == "--load") {
      o.run.loadSeconds = ParseSeconds(a, value(i));
    } else if (a == "--timeout") {
      o.run.timeoutSeconds = ParseSeconds(a, value(i));
    } else if (a == "--json") {
      o.run.json = true;
    } else if (a == "--from") {
      in_addr from{};
      // The all-zero address is refused because a from of 0 stands for no source address at all.
      if (::inet_pton(AF_INET, value(i).c_str(), &from) != 1 || from.s_addr == 0)
        Usage("--from takes an IPv4 address");
      // Kept in host order so that BindSource can add the connection's offset to it.
      o.run.from = ntohl(from.s_addr);
    } else if (a == "--sources") {
      o.run.sources = ParseSize(a, value(i), 1, 256);
    } else if (std::string why; ParseLoadOption(a, [&] { return value(i); }, o.load, &why)) {
      // ParseLoadOption returning true claims the option, and a text in why then refuses its
      // value. The options below are reached only when it returns false.
      if (!why.empty()) Usage(why);
    } else if (a == "--tag") {
      // Even the highest tag, this limit plus 9,999,999 for a full count, has 13 digits, well
      // within the 19 that FindTag reads.
      o.tagFirst = ParseSize(a, value(i), 0, 1'000'000'000'000ULL);
    } else if (a == "--expect") {
      o.expect = value(i);
    } else {
      Usage("unknown option " + a);
    }
  }
  // ParseSize doesn't let 0 through, so a port of 0 means the option was not given.
  if (o.run.port == 0) Usage("--port is required");
  if (!o.rawHeader && !o.funcGiven) Usage("--func is required");
  if (o.rawHeader && o.funcGiven) Usage("--func and --raw-header exclude each other");
  if (o.body && o.bodyFile) Usage("--body and --body-file exclude each other");
  // Without this, a load run would stop after the single request of the default count.
  if (o.run.loadSeconds > 0 && !o.countGiven) o.run.count = kMaxCount;
  // The verdict counts only when a load mode is active; an ordinary run ignores it.
  if (const std::string why = CheckLoadOptions(o.load, o.run); o.load.Active() && !why.empty()) Usage(why);
  if (o.tagFirst.has_value() != o.expect.has_value()) Usage("--tag and --expect go together");
  // A raw header goes out unchanged for every request, so its length could not follow tags of
  // different widths.
  if (o.tagFirst && o.rawHeader) Usage("--tag needs a header of gwclient's own, not --raw-header");
  // Checked here so that a bad mark is reported before the body is read. Main splits the text
  // again once it is in GBK.
  if (o.expect) {
    TagExpect e;
    if (!SplitExpect(*o.expect, &e)) Usage("--expect must hold \"{tag}\" exactly once");
  }
  return o;
}

// Returns the plain body from --body, the file or stdin, in that order. Both texts are converted
// to GBK, while the file's bytes are left alone.
std::string ReadBody(const Options& o) {
  std::string bytes;
  if (o.body) return ToGbk("--body", *o.body);
  if (o.bodyFile) {
    std::ifstream in(*o.bodyFile, std::ios::binary);
    if (!in) Usage("cannot read " + *o.bodyFile);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (bytes.size() > kMaxInput) Usage("--body-file is larger than 1 MiB");
    return bytes;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    bytes.append(buf, n);
    // Tested after each block, so an endless stdin is cut off soon after the limit.
    if (bytes.size() > kMaxInput) Usage("the body on stdin is larger than 1 MiB");
  }
  // Converted only when complete, as a character may be split between two 4096-byte blocks.
  return ToGbk("the body on stdin", bytes);
}

// A load run may need more descriptors than the soft limit gives.
void RaiseDescriptorLimit(size_t connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // For 4096 connections this asks for 4160 descriptors.
  const rlim_t want = static_cast<rlim_t>(connections) + 64;
  if (rl.rlim_cur >= want) return;
  // The soft limit may not pass the hard one, so the wish is cut down to it. If that is too few,
  // the sockets that cannot be opened are reported one by one by the run.
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// The order matters: the cipher must be settled before the key is loaded, and the key before the
// first body is enciphered. Bad input on this way ends in a UsageError before a connection is
// opened.
int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // Without a body option this waits for the end of stdin, even with --count 0.
  const std::string plain = ReadBody(o);

  // With a raw header the request's cipher is that header's cipher byte
  // unless --cipher says otherwise; the body and the replies follow it.
  if (o.rawHeader && !o.cipherGiven)
    o.head.cipher = o.rawHeader->size() > off::kCipher ? (*o.rawHeader)[off::kCipher] : '0';

  if (CipherNeedsKey(o.head.cipher)) {
    std::string why;
    if (!LoadDeployment(o.deploy, &why)) Usage("deployment file: " + GbkToUtf8(why));
  }

  // One request's bytes (header and body) for a plain body.
  auto build = [&o](const std::string& text) {
    std::optional<std::string> body;
    try {
      body = EncodeRequestBody(text, o.head.cipher, o.compress);
    } catch (const SysError& e) {
      Usage("cannot encipher the body: " + GbkToUtf8(e.Message()));
    }
    // An empty result is a failed compression; trouble with the cipher arrives as a SysError
    // above.
    if (!body) Usage("cannot compress the body");
    // Measures the body as it will be sent, so a long text may still pass if --compress makes it
    // short enough.
    if (body->size() > kMaxFieldLength) Usage("the body to send is longer than 99999 bytes");
    // The raw header is taken as it is: neither its length nor its compressed flag is adjusted to
    // the body.
    if (o.rawHeader) return *o.rawHeader + *body;
    // Works on a copy because a tagged run calls build for each request, and converting funcId in
    // place would convert it again the next time.
    HeadFields head = o.head;
    if (o.compress) head.compressed = '1';
    head.funcId = ToGbk("--func", head.funcId);
    head.length = body->size();
    std::string why;
    auto h = BuildHead(head, &why);
    if (!h) Usage(why);
    return *h + *body;
  };
  // A tagged run doesn't send this one, but building it still brings out a bad header or body
  // before anything connects.
  const std::string request = build(plain);

  RunConfig& run = o.run;
  if (o.keepalive) run.keepalive = "Test";
  // The keep-alive is part of the request, so it goes in front of each one. run.keepalive itself
  // is used only on connections without a quota.
  run.request = run.keepalive + request;
  run.replyCipher = o.head.cipher;
  if (run.connections > 64) RaiseDescriptorLimit(run.connections);
  // The load modes leave here, so no ledger is made for them.
  if (o.load.Active()) return RunLoad(run, o.load);

  // Lives in Main's frame because run.ledger points into it and the summary below reads it after
  // Run has returned.
  std::optional<TagLedger> ledger;
  if (o.tagFirst) {
    TagExpect expect;
    // In GBK, because the ledger compares it with the deciphered body before any conversion to
    // UTF-8.
    SplitExpect(ToGbk("--expect", *o.expect), &expect);
    ledger.emplace(*o.tagFirst, expect);
    run.ledger = &*ledger;
    // Builds header and body afresh for each tag, so the length fits: with the body id={tag}, tag
    // 7 sends the 4 bytes id=7 and tag 10 sends 5. The captured references stay valid for the
    // whole of Run.
    run.makeRequest = [&run, &build, &plain](uint64_t tag) { return run.keepalive + build(WithTag(plain, tag)); };
  }

  RunStats stats;
  int rc = Run(run, stats);
  const bool load = run.loadSeconds > 0;
  // A single plain request prints no summary. Several print it on stderr, leaving stdout to the
  // replies; load and tagged runs print no replies, so theirs goes to stdout.
  if (load || stats.sent > 1 || ledger) {
    const std::string summary = FormatSummary(stats, run.json);
    std::fputs(summary.c_str(), load || ledger ? stdout : stderr);
  }
  if (ledger) {
    std::fputs(FormatTagSummary(*ledger).c_str(), stdout);
    // Can only turn success into failure. Error replies alone don't, as Clean counts them as
    // answered.
    if (!ledger->Clean()) rc = 2;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe, such as stdout when its reader has gone, then fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Passing argv + 1 puts the subcommand's name in the place of the program's, so its options
  // again start at index 1.
  if (argc > 1 && std::strcmp(argv[1], "reports") == 0) return kelv::gwclient::ReportsMain(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "fleet") == 0) return kelv::gwclient::FleetMain(argc - 1, argv + 1);
  if (argc > 1 && (std::strcmp(argv[1], "list") == 0 || std::strcmp(argv[1], "download") == 0))
    return DownloadCommand(argc - 1, argv + 1);
  // Catches the usage errors of Main only; the subcommands above return their own exit codes from
  // outside this try.
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "gwclient: %s\n(gwclient --help for the options)\n", e.what.c_str());
    return 1;
  }
}
