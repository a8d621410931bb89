#pragma once
// Doubles and helpers of the download tests: a host that records what the
// downloads send, request headers and bodies, and a reading of block replies.

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "platform/Deployment.h"
#include "platform/Gbk.h"
#include "service/Downloads/DownloadHost.h"
#include "service/Downloads/Downloads.h"
#include "tests/common/TestSupport.h"

namespace kelv::test {

// Clients the test opened; every send is recorded per connection.
class FakeDownloadHost : public TDownloadHost {
 public:
  bool SendToClient(ConnId id, const std::string& bytes) override {
    order.push_back(id);
    if (onSend) onSend();
    if (!open.count(id) || refuseSend.count(id)) return false;
    sent[id].push_back(bytes);
    return true;
  }
  bool OutputBusy(ConnId id) override { return busy.count(id) > 0; }
  bool SendProgress(ConnId id, TSendProgress& p) override {
    const auto it = progress.find(id);
    if (it == progress.end()) return false;
    p = it->second;
    return true;
  }
  void AskForWindow(ConnId id, int seconds) override { asked[id] = seconds; }
  bool ClientOpen(ConnId id, const std::string& listenPort) override {
    askedPorts.push_back(listenPort);
    return open.count(id) > 0 && listenPort == port;
  }
  void BlockSent() override { ++blocks; }
  TDownloadSettings Settings() override { return settings; }
  std::string ClientAddress(ConnId id) override {
    const auto it = addresses.find(id);
    return it == addresses.end() ? std::string() : it->second;
  }
  // The connection goes, as the real host's close makes it go.
  void CloseIdleClient(ConnId id) override {
    closed.push_back(id);
    open.erase(id);
  }
  void WriteLog(int32_t kind, const std::string& text) override { log.emplace_back(kind, text); }

  std::string port = "7000";
  std::map<ConnId, std::string> addresses;
  std::vector<ConnId> closed;
  std::vector<std::pair<int32_t, std::string>> log;
  std::set<ConnId> open, busy, refuseSend;
  // What the kernel would say of a connection; none: it cannot say.
  std::map<ConnId, TSendProgress> progress;
  // The connections whose kernel was told to ask for the client's room, and
  // how often.
  std::map<ConnId, int> asked;
  std::map<ConnId, std::vector<std::string>> sent;
  std::vector<ConnId> order;
  std::vector<std::string> askedPorts;
  int blocks = 0;
  TDownloadSettings settings;
  // Runs at every send, before it is recorded.
  std::function<void()> onSend;
};

// A 9003 request header with every byte the blocks keep set to something
// one can see.
inline TClientHead RequestHead(char cipher = '0', const std::string& tag = "mmmm") {
  std::string h(80, '?');
  h[0] = '\x01';
  h.replace(1, 4, "abcd");
  h[5] = '1';  // a block is never compressed, whatever the request said
  h[6] = 'R';
  h.replace(7, 8, "ACCT0001");
  h[15] = '0';
  h[16] = 'M';
  h.replace(17, 2, "xy");
  h[19] = cipher;
  h[20] = 'E';
  h.replace(21, 4, "9003");
  h[25] = 'S';
  h.replace(26, 5, "   17");
  h.replace(31, 5, "    7");
  h.replace(36, 32, (tag + std::string(32, 'm')).substr(0, 32));
  h.replace(68, 12, "TAILTAILTAIL");
  return TClientHead::From(h.data());
}

inline std::string RequestBody(const std::string& path) { return "0|1|2|3|" + path + "|"; }

// A block reply as the client reads it.
struct Block {
  std::string head;  // 80 bytes
  char more = 0;
  std::string lengthField;
  std::string data;  // as sent, still enciphered
};

inline Block ReadBlock(const std::string& reply) {
  Block b;
  b.head = reply.substr(0, 80);
  b.more = reply.size() > 16 ? reply[16] : 0;
  b.lengthField = reply.size() >= 31 ? reply.substr(26, 5) : std::string();
  b.data = reply.size() > 80 ? reply.substr(80) : std::string();
  return b;
}

// The request header as a block must carry it: Compressed '0', the flag and
// the length; every other byte as received.
inline std::string ExpectedBlockHead(const TClientHead& request, char more, size_t length) {
  std::string h(request.View());
  h[5] = '0';
  h[16] = more;
  h.replace(26, 5, PadLeftWith(std::to_string(length), " ", 5));
  return h;
}

// The busy reply to a request: its header with Compressed '0', Status 1,
// no more data, length 0 and the busy text alone in the message; every
// other byte (Count too) as received, as a block keeps them.
inline std::string ExpectedBusyReply(const TClientHead& request) {
  std::string h(request.View());
  h[5] = '0';
  h[16] = ' ';
  h[25] = '1';
  h.replace(26, 5, "    0");
  std::string message = Utf8ToGbk("下载任务已满，请稍后再试");
  message.resize(32, '\0');
  h.replace(36, 32, message);
  return h;
}

// Client key and self-inverse table of a test deployment.
inline void InstallTestDeployment() {
  auto d = std::make_shared<DeploymentSettings>();
  d->clientCipherKey = "Tk8#q2Lz";
  for (int i = 0; i < 256; ++i) d->substitutionTable[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  SetDeployment(d);
}

// Bytes of a file that differ from block to block, so a misplaced block shows.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return s;
}

// A download folder in a temporary working folder, with the downloads over
// it and the host double.
struct DownloadsRig {
  TempDir dir;
  std::string folder = (dir / "Download").string();
  FakeDownloadHost host;
  TDownloadJobs jobs;
  std::unique_ptr<TDownloads> downloads;

  DownloadsRig() {
    std::filesystem::create_directories(folder);
    downloads = std::make_unique<TDownloads>(host, folder, jobs);
  }
  std::filesystem::path File(const std::string& rel) const { return std::filesystem::path(folder) / rel; }
  void Put(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(File(rel).parent_path());
    WriteFile(File(rel), bytes);
  }
};

}  // namespace kelv::test
