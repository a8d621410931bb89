// Trade-report datagrams come from the network, and so do local clients'
// registrations. The parser must end on every input, never read past the
// bytes given, take at least six bytes per pass, and give only messages of
// a relayed type; a registration either is ignored or lands in one record.
// The deployment values are placeholders.
//
// Input: byte 0 picks the mode, the rest is the datagram.
//   bit 0  the 2.5 status re-coding on
//   bit 1  subscription mode (the text ends at its first NUL)
//   bit 2  also read the datagram as a registration
//   bit 3  also take it through the relay's receive path: byte 1 picks the
//          source (upper system or not) and the slice budget, the datagram
//          is the rest repeated up to twice its length (so sizes past the
//          read limit are reached); drops are counted, never queued, and
//          the log stays within one line per source; the fan-out in slices
//          sends what one whole tick would

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/BroadcastRecords.h"
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "service/Broadcast/Datagram.h"
#include "service/Broadcast/Registrations.h"
#include "service/Broadcast/Relay.h"

namespace {

void CheckAt(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "property failed at line %d: %s\n", line, what);
  std::abort();
}
#define Check(x) CheckAt((x), #x, __LINE__)

struct NoSender : kelv::IDatagramSender {
  void SendTo(const std::string&, uint16_t, const std::string&) override {}
};

struct CountingSender : kelv::IDatagramSender {
  void SendTo(const std::string&, uint16_t, const std::string&) override { ++sent; }
  size_t sent = 0;
};

struct AllLoggedIn : kelv::ILoginQuery {
  bool IsLoggedIn(int32_t, const std::string&) override { return true; }
};

struct LineCount : kelv::IRelayLog {
  void WriteLog(int32_t, const std::string&) override { ++lines; }
  size_t lines = 0;
};

// One relay as the service holds it, with a few registrations.
struct RelayBench {
  std::mutex lock;
  std::deque<std::string> queue;
  std::deque<kelv::TBroadcastClient> clients;
  uint8_t subscribed = 0;
  AllLoggedIn logins;
  LineCount log;
  kelv::ManualClock clock;
  kelv::TBroadcastRelay relay{kelv::TBroadcastTables{lock, queue, clients, subscribed}, logins, log, clock};
  CountingSender sender;
};

void ReceivePath(uint8_t mode, uint8_t pick, const std::string& bytes) {
  RelayBench b;
  kelv::TRelaySettings settings;
  settings.UdpMode = (mode & 2) == 0;
  settings.BackEnd25Mode = (mode & 1) != 0;
  settings.UpperAddresses = {"127.0.0.1"};
  b.relay.Configure(settings);
  for (int i = 0; i < 4; ++i)
    b.relay.OnRegistrationDatagram(b.sender, "\x01" + std::to_string(880010 + i) + "|", "127.0.0.9",
                                   static_cast<uint16_t>(5000 + i));
  const std::string source = (pick & 1) ? "127.0.0.1" : "127.0.0.2";
  std::string datagram = bytes;
  if (pick & 2) datagram += bytes;
  size_t calls = 0;
  for (int round = 0; round < 3; ++round, ++calls) {
    if (datagram.size() > kelv::kMaxDatagramSize)
      b.relay.OnOversizedDatagram(source, datagram.size(), (pick & 4) != 0);
    else if (pick & 4)
      b.relay.OnRegistrationDatagram(b.sender, datagram, source, 6000);
    else
      b.relay.OnReceiverDatagram(datagram, source);
  }
  const auto& counts = b.relay.Counts();
  Check(counts.ForeignDropped + counts.OversizedDropped <= static_cast<int64_t>(calls));
  if (datagram.size() > kelv::kMaxDatagramSize || (!(pick & 4) && source != "127.0.0.1")) {
    Check(counts.ForeignDropped + counts.OversizedDropped == static_cast<int64_t>(calls));
    Check(b.queue.empty());
  }
  // Three drops from one source: one line, the rest wait for the minute.
  if (counts.ForeignDropped + counts.OversizedDropped == static_cast<int64_t>(calls)) Check(b.log.lines <= 1);

  // The queued messages, sent a slice at a time, then the same again whole.
  const std::deque<std::string> queued = b.queue;
  const int budget = 1 + (pick >> 3);
  size_t slices = 0;
  size_t before = b.sender.sent;
  b.relay.SendTick(budget);
  Check(b.sender.sent - before <= static_cast<size_t>(budget));
  while (b.relay.Sending() || !b.queue.empty()) {
    before = b.sender.sent;
    if (b.relay.Sending())
      b.relay.SendMore(budget);
    else
      b.relay.SendTick(budget);
    Check(b.sender.sent - before <= static_cast<size_t>(budget));
    Check(++slices < 1000000);
  }
  const size_t sliced = b.sender.sent;
  {
    std::lock_guard<std::mutex> g(b.lock);
    b.queue = queued;
  }
  while (b.relay.SendTick() > 0) {
  }
  Check(b.sender.sent == 2 * sliced);
}

void Setup() {
  auto d = std::make_shared<kelv::DeploymentSettings>();
  d->broadcastStartKey = 0x5A17u;
  d->broadcastMultiplier = 0x3F1Du;
  d->broadcastAddend = 0x0B07u;
  kelv::SetDeployment(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // A copy of exactly the bytes given, so a read past them is caught.
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view text = (mode & 2) ? kelv::SubscriptionText(bytes) : std::string_view(bytes);
  Check(text.size() <= bytes.size());
  Check(text.find('\0') == std::string_view::npos || !(mode & 2));

  const kelv::TDatagramMessages got = kelv::SplitBroadcastDatagram(text, (mode & 1) != 0);
  Check(got.Messages.size() + static_cast<size_t>(got.Emptied) <= text.size() / 6);
  for (const std::string& m : got.Messages) {
    Check(!m.empty());
    Check(kelv::IsRelayedType(m[0]));
    Check(m.size() >= 6 || (mode & 1));
    if (text.empty() || text[0] != '2') Check(m.size() <= text.size());
    const kelv::TRelayTarget t = kelv::RelayTargetOf(m);
    Check(t.All == (m[0] == '8'));
  }

  if ((mode & 8) && !bytes.empty()) ReceivePath(mode, static_cast<uint8_t>(bytes[0]), bytes.substr(1));

  if (mode & 4) {
    std::deque<kelv::TBroadcastClient> clients(2);
    NoSender sender;
    const auto reg = kelv::ParseRegistration(bytes);
    Check(reg.has_value() == (!bytes.empty() && bytes[0] >= 1 && bytes[0] <= 3));
    if (reg) {
      Check(reg->Kind >= 0 && reg->Kind <= 2);
      const auto outcome = kelv::ApplyRegistration(clients, *reg, "127.0.0.1", 5001, &sender, true, 3);
      size_t used = 0;
      for (const auto& c : clients) used += c.Sender != nullptr;
      Check(used <= 1);
      Check((outcome == kelv::TRegistrationOutcome::Registered) == (used == 1));
      Check(outcome != kelv::TRegistrationOutcome::Registered || reg->Id > 0);
    }
  }
  return 0;
}
