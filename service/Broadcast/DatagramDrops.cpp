/*
 * Limits how often refused datagrams reach the log. Drop counts a datagram against its source, or
 * against one shared entry when the table is full, and writes a line if the entry is new or its
 * span is over. Flush has to be called from time to time, or counts left by a source that fell
 * silent are not written.
 */
#include "service/Broadcast/DatagramDrops.h"

#include "platform/Gbk.h"
#include "service/Broadcast/Relay.h"

namespace kelv {

TDatagramDrops::TSource* TDatagramDrops::Find(const std::string& source) {
  const int64_t now = clock_.MonotonicMs();
  TSource* stale = nullptr;
  for (TSource& s : sources_) {
    if (s.Address == source) return &s;
    if (stale == nullptr && s.Pending == 0 && now - s.LastMs >= kSourceDropSpanMs) stale = &s;
  }
  if (sources_.size() < kMaxDropSources) {
    sources_.push_back(TSource{source, {}, 0, 0});
    return &sources_.back();
  }
  // A source quiet for a minute with nothing left to say makes room.
  if (stale != nullptr) {
    *stale = TSource{source, {}, 0, 0};
    return stale;
  }
  return nullptr;
}

void TDatagramDrops::Write(TSource& s, int64_t now) {
  std::string text = s.Text;
  // Pending includes the drop just noted. A first drop gives the bare line; five more within the
  // minute then give one line with the count 5.
  if (s.Pending > 1) text += Gbk("（同类共") + std::to_string(s.Pending) + Gbk("次）");
  s.Pending = 0;
  s.LastMs = now;
  log_.WriteLog(2, text);
}

void TDatagramDrops::Drop(const std::string& source, const std::string& text) {
  ++dropped_;
  const int64_t now = clock_.MonotonicMs();
  TSource* s = Find(source);
  if (s != nullptr) {
    const bool first = s->Text.empty();
    s->Text = text;
    ++s->Pending;
    if (first || now - s->LastMs >= kSourceDropSpanMs) Write(*s, now);
    return;
  }
  // Too many sources at once: they share one line, named by the latest.
  others_.Text = text;
  ++others_.Pending;
  // LastMs starts at 0 and says nothing about a first write, so a flag of its own lets the first
  // shared line out at once.
  if (!othersWritten_ || now - others_.LastMs >= kSourceDropSpanMs) {
    othersWritten_ = true;
    Write(others_, now);
  }
}

void TDatagramDrops::Flush() {
  const int64_t now = clock_.MonotonicMs();
  for (TSource& s : sources_)
    if (s.Pending > 0 && now - s.LastMs >= kSourceDropSpanMs) Write(s, now);
  if (others_.Pending > 0 && now - others_.LastMs >= kSourceDropSpanMs) Write(others_, now);
}

}  // namespace kelv
