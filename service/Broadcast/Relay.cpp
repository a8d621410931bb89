/*
 * Queues the upper system's reports and fans each one out to the registered clients in slices. A
 * datagram from an accepted source is split into messages that go onto a bounded queue. SendTick
 * moves a batch out of it under the lock, and SendMore then walks the records for each message,
 * keeping its place in batch_, next_, cursor_ and target_ between calls. Registrations and closed
 * connections change the same records that this walk reads. Drops and refusals are counted, and
 * SendTick also writes throttled lines whose span has run out.
 */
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
    : tables_(tables), logins_(logins), log_(log), clock_(clock), drops_(log, clock) {
  batch_.reserve(kRelayPerTick);
}

// The first event is written at once because Written is still false; later ones within the span
// add to Pending and replace the text. With events at 0, 3 and 8 seconds, the first is written
// alone, and the first tick from 10 seconds on writes the third's text with a count of 2.
void TBroadcastRelay::Note(TThrottledLine& line, int32_t kind, const std::string& text) {
  ++line.Pending;
  line.Last = text;
  const int64_t now = clock_.MonotonicMs();
  if (!line.Written || now - line.LastMs >= kDropLogSpanMs) Flush(line, kind, true);
}

// Note forces the write after making the time test itself. SendTick calls this unforced, so a
// count left over when the events cease still reaches the log.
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

// The comparison is of exact text, so an address must be spelled as in the settings, and an empty
// list accepts no source.
bool TBroadcastRelay::FromUpper(const std::string& address) const {
  for (const std::string& a : settings_.UpperAddresses)
    if (a == address) return true;
  return false;
}

void TBroadcastRelay::OnReceiverDatagram(std::string_view bytes, const std::string& sourceAddress) {
  if (!FromUpper(sourceAddress)) {
    ++counts_.ForeignDropped;
    drops_.Drop(sourceAddress, Gbk("丢弃非上级系统发来的广播，来源：") + sourceAddress);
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
  // A datagram can lose some messages and still yield others, so the loss is noted and the rest
  // goes on to the queue.
  if (got.Emptied > 0) {
    counts_.EmptiedDropped += got.Emptied;
    Note(emptied_, 2, Gbk("成交回报的状态码无法转换，回报已丢弃"));
  }
  if (!got.Messages.empty()) Enqueue(got.Messages);
}

void TBroadcastRelay::OnOversizedDatagram(const std::string& sourceAddress, size_t size, bool registration) {
  if (!registration && !FromUpper(sourceAddress)) {
    ++counts_.ForeignDropped;
    drops_.Drop(sourceAddress, Gbk("丢弃非上级系统发来的广播，来源：") + sourceAddress);
    return;
  }
  ++counts_.OversizedDropped;
  const std::string what = registration ? Gbk("丢弃超长的广播登记数据报（") : Gbk("丢弃超长的广播数据报（");
  drops_.Drop(sourceAddress, what + std::to_string(size) + Gbk("字节，上限") +
                                 std::to_string(kMaxDatagramSize) + Gbk("字节），来源：") + sourceAddress);
}

void TBroadcastRelay::Enqueue(std::vector<std::string>& messages) {
  int64_t dropped = 0;
  {
    // The lock ends with this block, so the log write below is made without holding up other users
    // of the queue.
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
    // Note adds one itself: with 5 messages dropped, 4 are added here and the line stands for 5.
    queueFull_.Pending += dropped - 1;
    Note(queueFull_, 2, Gbk("广播队列已满，丢弃最早的回报"));
  }
}

TRegistrationOutcome TBroadcastRelay::OnRegistrationDatagram(IDatagramSender& sender, std::string_view bytes,
                                                             const std::string& address, uint16_t port) {
  const std::optional<TRegistration> reg = ParseRegistration(bytes);
  if (!reg) return TRegistrationOutcome::Ignored;
  // A leave, or an id of 0 or below, skips the login query, since its answer would not be read.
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

int TBroadcastRelay::SendTick(int maxSends) {
  int taken = 0;
  // An unfinished batch goes on first and nothing new is taken, which keeps messages in queue
  // order. The call then returns 0 although it may still send.
  if (!Sending()) {
    batch_.clear();
    next_ = 0;
    started_ = false;
    std::lock_guard<std::mutex> g(tables_.BroadcastLock);
    auto& queue = tables_.BroadcastQueue;
    while (!queue.empty() && static_cast<int>(batch_.size()) < kRelayPerTick) {
      batch_.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    taken = static_cast<int>(batch_.size());
  }
  SendMore(maxSends);
  drops_.Flush();
  Flush(emptied_, 2, false);
  Flush(queueFull_, 2, false);
  Flush(refused_, 2, false);
  return taken;
}

bool TBroadcastRelay::SendMore(int maxSends) {
  auto& clients = tables_.BroadcastClients;
  int64_t cost = 0;
  // Cost is counted in records looked at: 64 sends give a budget of 2048, spent by 64 sends, by
  // 2048 records passed over, or by a mix. A negative maxSends means no limit.
  const int64_t budget = maxSends < 0 ? -1 : static_cast<int64_t>(maxSends) * kRelayScansPerSend;
  while (next_ < batch_.size()) {
    const std::string& message = batch_[next_];
    if (!started_) {
      target_ = RelayTargetOf(message);
      // Fixed once per message: a record appended while the message is going out lies above the
      // cursor and does not get it.
      cursor_ = clients.size();
      started_ = true;
    }
    // From the last record to the first; records are only ever added or
    // reused in place, so the place reached stays meaningful between slices.
    if (cursor_ > clients.size()) cursor_ = clients.size();
    while (cursor_ > 0) {
      // Tested before the cursor moves, so the record a slice stops at is the first one looked at
      // in the next.
      if (budget >= 0 && cost >= budget) return true;
      const TBroadcastClient& c = clients[--cursor_];
      ++cost;
      if (!RelaysTo(c, target_)) continue;
      // Charged before the send, so a failing one uses up budget too.
      cost += kRelayScansPerSend - 1;
      try {
        c.Sender->SendTo(TrimText(FixedText(c.ClientAddress)), ClientPortOf(c), message);
        ++counts_.Relayed;
      } catch (...) {
        // A send that fails is the socket's to report; the others still go.
      }
    }
    ++next_;
    started_ = false;
  }
  batch_.clear();
  next_ = 0;
  return false;
}

void TBroadcastRelay::SendSubscription(IDatagramSender& subscribeSocket) {
  const std::string& text = settings_.BroadcastPort;
  int32_t port = 0;
  // The range test comes before the cast below, which would otherwise wrap 65536 to 0.
  if (!ReadDecimalId(text, port) || port < 0 || port > 65535)
    throw SysError("'" + text + "' is not a valid integer value");
  subscribeSocket.SendTo(settings_.SubscribeAddress, static_cast<uint16_t>(port),
                         SubscriptionDatagram(tables_.Subscribed == 0));
}

void TBroadcastRelay::ConnectionClosed() {
  for (TBroadcastClient& c : tables_.BroadcastClients) {
    if (c.Sender == nullptr) continue;
    // Clearing the sender frees the record in place; erasing it would shift the indexes that
    // cursor_ relies on between slices.
    if (!logins_.IsLoggedIn(c.ClientId, TrimText(FixedText(c.ClientAddress)))) c.Sender = nullptr;
  }
}

}  // namespace kelv
