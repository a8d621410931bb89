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

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "messaging/BroadcastRecords.h"
#include "platform/Deployment.h"
#include "service/Broadcast/Datagram.h"
#include "service/Broadcast/Registrations.h"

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
