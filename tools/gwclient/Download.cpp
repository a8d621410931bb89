/*
 * Asks a gateway for its file list, or downloads files from it over one TCP connection, and checks
 * what arrived. DownloadCommand parses the options, loads the client key if the cipher needs one
 * and hands over to ListMain or DownloadMain. Both build requests with Request and read replies
 * through Connection, whose FrameReader keeps surplus bytes between calls. DownloadMain sends all
 * file requests before it reads a block, sorts the blocks into Jobs by the tag in each reply, and
 * leaves the checks to Finish once all jobs are done. Bad options travel as a thrown Usage,
 * connection trouble as false with a reason.
 */
#include "tools/gwclient/Download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "messaging/SysError.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "tools/gwclient/ClientBody.h"
#include "tools/gwclient/ClientFrame.h"

namespace kelv::gwclient {
namespace {

// The defaults are set in Options, and the exit codes are returned by DownloadCommand, ListMain
// and DownloadMain; a change there has to be made here too.
const char kDownloadUsage[] =
    "usage: gwclient list --port P [options]\n"
    "       gwclient download --port P --file PATH [--file PATH ...] [options]\n"
    "\n"
    "list: asks for the download folder's file list (9002) and prints its rows.\n"
    "download: asks for every file at once on one connection (9003) and reads\n"
    "  the blocks back, told apart by the Message field of each request; asks\n"
    "  for the list first and checks every size against it.\n"
    "\n"
    "  --host H           gateway address (default 127.0.0.1)\n"
    "  --port P           gateway port (required)\n"
    "  --cipher C         0 plain, 1 DES, 2 two-pass (default 0)\n"
    "  --deploy PATH      deployment file with the client key (default ./Deployment.conf)\n"
    "  --timeout SECONDS  longest wait for the next reply (default 10)\n"
    "  --file PATH        a path as the list gives it (UTF-8 here, sent as GBK)\n"
    "  --twin             fetch PATH.Zzip instead and inflate it\n"
    "  --out DIR          write each file there under its own name\n"
    "  --close-after N    close the connection after N blocks, without waiting for the rest\n"
    "  --no-list          do not ask for the list (no size checks)\n"
    "\n"
    "Exit: 0 done and checked, 1 usage error, 2 connection, timeout or unreadable\n"
    "      reply, 3 the list was refused or a file did not arrive whole, 4 a download\n"
    "      was refused with an error reply (printed as REFUSED and its message).\n";

// Thrown by Parse, and for a deployment file that does not load; DownloadCommand turns it into
// exit code 1.
struct Usage {
  std::string what;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  char cipher = '0';
  std::string deploy = kDeploymentFileName;
  double timeoutSeconds = 10;
  std::vector<std::string> files;  // GBK
  bool twin = false;
  std::string outDir;
  // 0 means read to the end; otherwise blocks are counted over all files together.
  size_t closeAfter = 0;
  bool list = true;
};

// argv[0] is the command's own name, so options start at 1. Without download the file options fall
// through to the unknown-option error.
Options Parse(int argc, char** argv, bool download) {
  Options o;
  // Moves the loop's own index, so the value is not read as an option next. It is taken as it
  // stands, even if it begins with dashes.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw Usage{std::string(argv[i]) + " needs a value"};
    return argv[++i];
  };
  auto number = [&](const std::string& name, const std::string& v, unsigned long lo, unsigned long hi) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // strtoul accepts "-1" and wraps it to a huge number, so a leading minus is refused by itself.
    // *end catches "12x", and errno a value too large for the type, which is why errno is cleared
    // first.
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n < lo || n > hi)
      throw Usage{name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)};
    return n;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kDownloadUsage, stdout);
      std::exit(0);
    } else if (a == "--host") {
      o.host = value(i);
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(number(a, value(i), 1, 65535));
    } else if (a == "--cipher") {
      const std::string v = value(i);
      if (v != "0" && v != "1" && v != "2") throw Usage{"--cipher is 0, 1 or 2"};
      o.cipher = v[0];
    } else if (a == "--deploy") {
      o.deploy = value(i);
    } else if (a == "--timeout") {
      o.timeoutSeconds = static_cast<double>(number(a, value(i), 1, 3600));
    } else if (download && a == "--file") {
      bool ok = true;
      // The path stays in GBK from here on, so it compares byte for byte with the paths of the
      // list.
      std::string gbk = Utf8ToGbk(value(i), &ok);
      if (!ok || gbk.empty()) throw Usage{"--file must be a path that GBK can write"};
      o.files.push_back(std::move(gbk));
    } else if (download && a == "--twin") {
      o.twin = true;
    } else if (download && a == "--out") {
      o.outDir = value(i);
    } else if (download && a == "--close-after") {
      o.closeAfter = number(a, value(i), 1, 1000000);
    } else if (download && a == "--no-list") {
      o.list = false;
    } else {
      throw Usage{"unknown option " + a};
    }
  }
  if (o.port == 0) throw Usage{"--port is required"};
  if (download && o.files.empty()) throw Usage{"--file is required"};
  // Each request is told apart by its Message field, "job" and its number.
  if (o.files.size() > 999) throw Usage{"at most 999 files at once"};
  return o;
}

// One blocking connection with a deadline on every wait.
class Connection {
 public:
  // Parse lets at most 3600 seconds through, so the milliseconds fit an int. The time applies to
  // each wait on its own: it limits a pause, not the whole transfer.
  explicit Connection(double timeoutSeconds) : timeoutMs_(static_cast<int>(timeoutSeconds * 1000)) {}
  ~Connection() { Close(); }

  bool Open(const std::string& host, uint16_t port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      why = "cannot resolve " + host;
      return false;
    }
    sockaddr_in addr{};
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    ::freeaddrinfo(res);
    addr.sin_port = htons(port);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      why = std::strerror(errno);
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket does not block, so connect usually returns EINPROGRESS. Becoming writable says
    // only that the attempt is over; SO_ERROR tells whether it succeeded.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      why = "cannot connect: " + std::string(std::strerror(errno));
      return false;
    }
    if (!Wait(POLLOUT)) {
      why = "no connection within the timeout";
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      why = "cannot connect: " + std::string(std::strerror(err));
      return false;
    }
    return true;
  }

  bool Send(const std::string& bytes, std::string& why) {
    size_t at = 0;
    while (at < bytes.size()) {
      // May take only part of the bytes, hence the running position. MSG_NOSIGNAL turns a
      // connection closed by the peer into an error return, where SIGPIPE would end the program.
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT)) continue;
        why = "send failed: " + std::string(std::strerror(errno));
        return false;
      }
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // The next reply; false with why on a timeout, a close or an unreadable reply.
  bool Next(Reply& reply, std::string& why) {
    char buf[65536];
    for (;;) {
      // The reader is asked before the socket: one recv may bring several replies, and waiting for
      // more bytes while a whole reply lies in the buffer could run into the timeout.
      switch (reader_.Next(reply, &why)) {
        case FrameReader::Result::kReply:
          return true;
        case FrameReader::Result::kError:
          why = "unreadable reply: " + why;
          return false;
        case FrameReader::Result::kNeedMore:
          break;
      }
      if (!Wait(POLLIN)) {
        why = "no reply within the timeout";
        return false;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        why = n == 0 ? "the gateway closed the connection" : "receive failed: " + std::string(std::strerror(errno));
        return false;
      }
      reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  // May be called again, as the destructor does after an early Close: fd_ is -1 by then, so a
  // descriptor number reused elsewhere is not closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Wait(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int rc = ::poll(&p, 1, timeoutMs_);
      if (rc < 0 && errno == EINTR) continue;
      // Errors and hang-ups also count as ready, so that the send, recv or getsockopt that follows
      // reports the cause.
      return rc > 0;
    }
  }

  int fd_ = -1;
  int timeoutMs_;
  FrameReader reader_;
};

std::string Request(const Options& o, const std::string& funcId, const std::string& plainBody,
                    const std::string& message) {
  HeadFields f;
  f.cipher = o.cipher;
  f.funcId = funcId;
  f.message = message;
  const std::string body = Encipher(plainBody, o.cipher);
  // The header announces the bytes after enciphering: with DES, 13 plain bytes become 16. The body
  // is not compressed, which agrees with the '0' that HeadFields starts with.
  f.length = body.size();
  return *BuildHead(f) + body;
}

// Splits at Sep, a Sep inside a double-byte GBK character not counting.
std::vector<std::string> SplitGbk(std::string_view s, char sep) {
  // Starting with one empty part, the result is never empty, and n separators give n + 1 parts:
  // "a|b|" gives "a", "b" and "". The second byte of a GBK character can equal '|' or '\', so a
  // lead byte takes its neighbour along uncompared. A lead byte at the very end is handled like a
  // single one.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x81 && c <= 0xFE && i + 1 < s.size()) {
      out.back() += s.substr(i, 2);
      ++i;
    } else if (s[i] == sep) {
      out.emplace_back();
    } else {
      out.back() += s[i];
    }
  }
  return out;
}

// Both separators count: "a\b/c.txt" is cut to "b/c.txt" and then to "c.txt".
std::string BaseName(const std::string& gbkPath) {
  const auto parts = SplitGbk(gbkPath, '\\');
  return SplitGbk(parts.back(), '/').back();
}

struct Job {
  std::string path;     // GBK, as asked
  std::string bytes;    // deciphered blocks
  size_t blocks = 0;
  bool done = false;
};

// The list, or nullopt when it could not be had (why says so; refused is set
// when the gateway answered with its refusal).
std::optional<std::vector<ListRow>> AskList(Connection& c, const Options& o, std::string& why, bool& refused) {
  if (!c.Send(Request(o, "9002", "", ""), why)) return std::nullopt;
  Reply r;
  if (!c.Next(r, why)) return std::nullopt;
  if (r.head.status != '0') {
    // Set only here and never cleared, so callers start it at false.
    refused = true;
    why = "the gateway refused the list: " + GbkToUtf8(r.head.message);
    return std::nullopt;
  }
  return ParseFileList(Decipher(r.body, o.cipher));
}

int ListMain(const Options& o) {
  Connection c(o.timeoutSeconds);
  std::string why;
  bool refused = false;
  if (!c.Open(o.host, o.port, why)) {
    std::fprintf(stderr, "gwclient: %s\n", why.c_str());
    return 2;
  }
  const auto rows = AskList(c, o, why, refused);
  if (!rows) {
    std::fprintf(stderr, "gwclient: %s\n", why.c_str());
    return refused ? 3 : 2;
  }
  for (const ListRow& row : *rows)
    std::printf("%s|%zu|%s|\n", GbkToUtf8(row.path).c_str(), row.size, row.time.c_str());
  std::fflush(stdout);
  return 0;
}

// Checks one finished job against the list and writes it out; false with
// the reason when it did not arrive whole.
bool Finish(const Options& o, Job& job, const std::map<std::string, size_t>& sizes, std::string& report) {
  const std::string shown = GbkToUtf8(job.path);
  // Formed as DownloadMain formed the request. With --twin, listed is the entry of the file
  // transferred and listedPlain that of the file packed in it. After --no-list neither is found
  // and no size is compared.
  const std::string asked = o.twin ? job.path + ".Zzip" : job.path;
  const auto listed = sizes.find(asked);
  const auto listedPlain = sizes.find(job.path);
  std::string content = job.bytes;
  // DES fills the last block with blanks: the list's size says where the file ends.
  if (o.cipher == '1' && listed != sizes.end() && content.size() > listed->second) content.resize(listed->second);
  // With DES any surplus was cut off above, so only too few bytes can fail: for a listed size of
  // 13, 16 bytes are cut to 13, while 8 stay 8 and are reported. With the other ciphers any
  // difference fails.
  if (listed != sizes.end() && content.size() != listed->second) {
    report = shown + ": " + std::to_string(content.size()) + " bytes arrived, the list says " +
             std::to_string(listed->second);
    return false;
  }
  // An empty last block alone is also how the gateway answers a path it
  // does not serve.
  if (listed == sizes.end() && content.empty()) {
    report = shown + ": nothing arrived (no such file, or a path the gateway does not serve)";
    return false;
  }
  if (o.twin) {
    // Without a list entry the DES blanks could not be cut off above, so they may still follow the
    // stream.
    auto inflated = InflateTwin(content, o.cipher == '1');
    if (!inflated) {
      report = shown + ": the twin does not inflate (" + std::to_string(content.size()) + " bytes arrived)";
      return false;
    }
    if (listedPlain != sizes.end() && inflated->size() != listedPlain->second) {
      report = shown + ": inflated to " + std::to_string(inflated->size()) + " bytes, the list says " +
               std::to_string(listedPlain->second);
      return false;
    }
    report = shown + ": " + std::to_string(content.size()) + " bytes in " + std::to_string(job.blocks) +
             " blocks, inflated to " + std::to_string(inflated->size()) + " bytes";
    content = std::move(*inflated);
  } else {
    report = shown + ": " + std::to_string(content.size()) + " bytes in " + std::to_string(job.blocks) + " blocks";
  }
  if (listed != sizes.end() || (o.twin && listedPlain != sizes.end())) report += ", size checked";
  if (!o.outDir.empty()) {
    // Named after job.path and not after asked, so an inflated twin gets the plain file's name.
    const std::string out = o.outDir + "/" + GbkToUtf8(BaseName(job.path));
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) {
      report = shown + ": cannot write " + out;
      return false;
    }
    report += ", written to " + out;
  }
  return true;
}

int DownloadMain(const Options& o) {
  Connection c(o.timeoutSeconds);
  std::string why;
  if (!c.Open(o.host, o.port, why)) {
    std::fprintf(stderr, "gwclient: %s\n", why.c_str());
    return 2;
  }
  std::map<std::string, size_t> sizes;
  if (o.list) {
    bool refused = false;
    // The list's reply is read in full before any file is asked for, so it cannot mix with the
    // blocks.
    const auto rows = AskList(c, o, why, refused);
    if (!rows) {
      std::fprintf(stderr, "gwclient: %s\n", why.c_str());
      return refused ? 3 : 2;
    }
    for (const ListRow& r : *rows) sizes[r.path] = r.size;
  }

  std::vector<Job> jobs(o.files.size());
  std::string requests;
  for (size_t i = 0; i < o.files.size(); ++i) {
    jobs[i].path = o.files[i];
    const std::string asked = o.twin ? o.files[i] + ".Zzip" : o.files[i];
    // Four empty fields come before the path. The tag carries the job's index in jobs, which the
    // loop below reads back from the Message field.
    requests += Request(o, "9003", "||||" + asked + "|", "job" + std::to_string(i));
  }
  if (!c.Send(requests, why)) {
    std::fprintf(stderr, "gwclient: %s\n", why.c_str());
    return 2;
  }

  // open counts the jobs still lacking their last block, so the files may finish in any order.
  size_t open = jobs.size(), blocks = 0;
  while (open > 0) {
    Reply r;
    if (!c.Next(r, why)) {
      std::fprintf(stderr, "gwclient: %s (%zu of %zu files still open)\n", why.c_str(), open, jobs.size());
      return 2;
    }
    if (r.head.funcId == "9003" && r.head.status != '0') {
      // The error text takes the place of the request's tag: which file it
      // refused is not known, and the client stops here as a user would.
      std::printf("REFUSED %s\n", GbkToUtf8(r.head.message).c_str());
      std::fflush(stdout);
      return 4;
    }
    size_t index = jobs.size();
    if (r.head.message.rfind("job", 0) == 0) index = std::strtoul(r.head.message.c_str() + 3, nullptr, 10);
    // A block for a finished job is refused too; it would lengthen a complete file and could lower
    // open twice for one job.
    if (r.head.funcId != "9003" || index >= jobs.size() || jobs[index].done) {
      std::fprintf(stderr, "gwclient: a reply that belongs to no open download (FuncId %s, Message %s)\n",
                   r.head.funcId.c_str(), GbkToUtf8(r.head.message).c_str());
      return 2;
    }
    Job& job = jobs[index];
    try {
      job.bytes += Decipher(r.body, o.cipher);
    } catch (const SysError& e) {
      std::fprintf(stderr, "gwclient: cannot decipher a block: %s\n", GbkToUtf8(e.Message()).c_str());
      return 2;
    }
    ++job.blocks;
    // Anything but '1' marks the last block, which may be empty and still counts as a block.
    if (r.head.moreData != '1') {
      job.done = true;
      --open;
    }
    // Reaching the limit ends the run with 0, and nothing is checked or written, because files may
    // be incomplete by then.
    if (o.closeAfter > 0 && ++blocks >= o.closeAfter) {
      c.Close();
      std::printf("closed after %zu blocks\n", blocks);
      std::fflush(stdout);
      return 0;
    }
  }
  c.Close();

  // One bad file does not keep the others from being checked and written, but the 3 stays.
  int rc = 0;
  for (Job& job : jobs) {
    std::string report;
    if (Finish(o, job, sizes, report)) {
      std::printf("%s\n", report.c_str());
    } else {
      std::printf("FAILED %s\n", report.c_str());
      rc = 3;
    }
  }
  std::fflush(stdout);
  return rc;
}

}  // namespace

// A row reads path|size|time| and ends in CR LF, so "a.txt|12|t|" splits into four fields, the
// last one empty. Rows of another shape are left out silently, which also drops blanks that DES
// may leave behind the last row.
std::vector<ListRow> ParseFileList(std::string_view text) {
  std::vector<ListRow> rows;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find("\r\n", from);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = SplitGbk(text.substr(from, end - from), '|');
    from = end + 2;
    if (fields.size() != 4 || !fields[3].empty() || fields[0].empty()) continue;
    const auto size = ParseDecimalField(fields[1]);
    // ParseDecimalField lets blanks around a number pass; a size with a blank in it is refused
    // here.
    if (!size || fields[1].find(' ') != std::string::npos) continue;
    rows.push_back({fields[0], *size, fields[2]});
  }
  return rows;
}

// Wants one whole zlib stream: the result is nullopt if it is damaged, cut short, or followed by
// anything but permitted blanks.
std::optional<std::string> InflateTwin(std::string_view bytes, bool blanksMayFollow) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Input that stops early ends the loop as well: when inflate can make no more progress it
  // returns Z_BUF_ERROR, which is not Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Past the whole file's size nothing sensible comes.
    if (out.size() > (size_t{1} << 31)) rc = Z_DATA_ERROR;
  }
  // avail_in is what inflate left unread: of 96 bytes holding a 91-byte stream 5 remain, and rest
  // begins at 91.
  const std::string_view rest = bytes.substr(bytes.size() - z.avail_in);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  if (!rest.empty() && (!blanksMayFollow || rest.find_first_not_of(' ') != std::string_view::npos)) return std::nullopt;
  return out;
}

int DownloadCommand(int argc, char** argv) {
  const bool download = std::string(argv[0]) == "download";
  try {
    Options o = Parse(argc, argv, download);
    // A run without a keyed cipher never touches the deployment file. The load comes before any
    // connection is made, and its failure counts as a usage error.
    if (CipherNeedsKey(o.cipher)) {
      std::string why;
      if (!LoadDeployment(o.deploy, &why)) throw Usage{"deployment file: " + GbkToUtf8(why)};
    }
    return download ? DownloadMain(o) : ListMain(o);
  } catch (const Usage& e) {
    std::fprintf(stderr, "gwclient %s: %s\n(gwclient %s --help for the options)\n", argv[0], e.what.c_str(),
                 argv[0]);
    return 1;
  }
}

}  // namespace kelv::gwclient
