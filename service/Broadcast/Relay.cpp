#include "service/Broadcast/Relay.h"

#include "messaging/NewFunction.h"
#include "messaging/SysError.h"
#include "platform/Gbk.h"
#include "service/Config/Settings.h"

namespace kelv {

std::string SubscribeSocketErrorText(const std::string& port) { return Gbk("启动广播订阅错误：端口：") + port; }

std::string BroadcastServerErrorText(const std::string& msg, const std::string& port) {
  return Gbk("启动接收本地广播错误：") + msg + Gbk("，端口：") + port;
}

std::string BroadcastSenderErrorText(const std::string& port) { return Gbk("发送广播错误，端口：") + port; }

std::string ReceiveErrorText(const std::string& what) { return Gbk("处理接收广播错误：") + what; }

TBroadcastRelay::TBroadcastRelay(TBroadcastTables tables, ILoginQuery& logins, IRelayLog& log, const Clock& clock)
    : tables_(tables), logins_(logins), log_(log), clock_(clock) {
  batch_.reserve(kRelayPerTick);
}

void TBroadcastRelay::Note(TThrottledLine& line, int32_t kind, const std::string& text) {
  ++line.Pending;
  line.Last = text;
  const int64_t now = clock_.MonotonicMs();
  if (!line.Written || now - line.LastMs >= kDropLogSpanMs) Flush(line, kind, true);
}

void TBroadcastRelay::Flush(TThrottledLine& line, int32_t kind, bool force) {
  if (line.Pending == 0) return;
  const int64_t now = clock_.MonotonicMs();
  if (!force && now - line.LastMs < kDropLogSpanMs) return;
  std::string text = line.Last;
  if (line.Pending > 1) text += Gbk("（同类共") + std::to_string(line.Pending) + Gbk("次）");
  line.Pending = 0;
  line.LastMs = now;
  line.Written = true;
  log_.WriteLog(kind, text);
}

bool TBroadcastRelay::FromUpper(const std::string& address) const {
  for (const std::string& a : settings_.UpperAddresses)
    if (a == address) return true;
  return false;
}

void TBroadcastRelay::OnReceiverDatagram(std::string_view bytes, const std::string& sourceAddress) {
  if (!FromUpper(sourceAddress)) {
    ++counts_.ForeignDropped;
    Note(foreign_, 2, Gbk("丢弃非上级系统发来的广播，来源：") + sourceAddress);
    return;
  }
  const std::string_view text = settings_.UdpMode ? bytes : SubscriptionText(bytes);
  TDatagramMessages got;
  try {
    got = SplitBroadcastDatagram(text, settings_.BackEnd25Mode);
  } catch (const std::exception& e) {
    log_.WriteLog(0, ReceiveErrorText(e.what()));
    return;
  }
  if (got.Emptied > 0) {
    counts_.EmptiedDropped += got.Emptied;
    Note(emptied_, 2, Gbk("成交回报的状态码无法转换，回报已丢弃"));
  }
  if (!got.Messages.empty()) Enqueue(got.Messages);
}

void TBroadcastRelay::Enqueue(std::vector<std::string>& messages) {
  int64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(tables_.BroadcastLock);
    auto& queue = tables_.BroadcastQueue;
    for (std::string& m : messages) {
      if (queue.size() >= kMaxBroadcastQueue) {
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(std::move(m));
    }
  }
  if (dropped > 0) {
    counts_.QueueDropped += dropped;
    queueFull_.Pending += dropped - 1;
    Note(queueFull_, 2, Gbk("广播队列已满，丢弃最早的回报"));
  }
}

TRegistrationOutcome TBroadcastRelay::OnRegistrationDatagram(IDatagramSender& sender, std::string_view bytes,
                                                             const std::string& address, uint16_t port) {
  const std::optional<TRegistration> reg = ParseRegistration(bytes);
  if (!reg) return TRegistrationOutcome::Ignored;
  const bool loggedIn = !reg->Leave && reg->Id > 0 && logins_.IsLoggedIn(reg->Id, address);
  const TRegistrationOutcome outcome =
      ApplyRegistration(tables_.BroadcastClients, *reg, address, port, &sender, loggedIn);
  const std::string from = address + ":" + std::to_string(port);
  if (auto text = RegistrationRefusalText(outcome, reg->Id, from)) {
    ++counts_.Refused;
    int64_t count = 0;
    // Anyone may claim an id: those refusals share one line. A refusal at a
    // cap comes from an account logged in here, and each account gets its own.
    if (outcome == TRegistrationOutcome::RefusedId || outcome == TRegistrationOutcome::RefusedLogin)
      Note(refused_, 2, *text);
    else if (refusals_.Note(reg->Id, clock_.MonotonicMs(), count))
      log_.WriteLog(2, count > 1 ? *text + Gbk("（同类共") + std::to_string(count) + Gbk("次）") : *text);
  }
  return outcome;
}

int TBroadcastRelay::SendTick() {
  batch_.clear();
  {
    std::lock_guard<std::mutex> g(tables_.BroadcastLock);
    auto& queue = tables_.BroadcastQueue;
    while (!queue.empty() && static_cast<int>(batch_.size()) < kRelayPerTick) {
      batch_.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  for (const std::string& message : batch_) {
    const TRelayTarget target = RelayTargetOf(message);
    auto& clients = tables_.BroadcastClients;
    for (size_t i = clients.size(); i-- > 0;) {
      const TBroadcastClient& c = clients[i];
      if (!RelaysTo(c, target)) continue;
      try {
        c.Sender->SendTo(TrimText(FixedText(c.ClientAddress)), ClientPortOf(c), message);
        ++counts_.Relayed;
      } catch (...) {
        // A send that fails is the socket's to report; the others still go.
      }
    }
  }
  const int taken = static_cast<int>(batch_.size());
  batch_.clear();
  Flush(foreign_, 2, false);
  Flush(emptied_, 2, false);
  Flush(queueFull_, 2, false);
  Flush(refused_, 2, false);
  return taken;
}

void TBroadcastRelay::SendSubscription(IDatagramSender& subscribeSocket) {
  const std::string& text = settings_.BroadcastPort;
  int32_t port = 0;
  if (!ReadDecimalId(text, port) || port < 0 || port > 65535)
    throw SysError("'" + text + "' is not a valid integer value");
  subscribeSocket.SendTo(settings_.SubscribeAddress, static_cast<uint16_t>(port),
                         SubscriptionDatagram(tables_.Subscribed == 0));
}

void TBroadcastRelay::ConnectionClosed() {
  for (TBroadcastClient& c : tables_.BroadcastClients) {
    if (c.Sender == nullptr) continue;
    if (!logins_.IsLoggedIn(c.ClientId, TrimText(FixedText(c.ClientAddress)))) c.Sender = nullptr;
  }
}

}  // namespace kelv
