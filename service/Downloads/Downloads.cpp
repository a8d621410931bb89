#include "service/Downloads/Downloads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "platform/Gbk.h"
#include "platform/ProcessLimits.h"
#include "service/Config/Settings.h"
#include "service/Downloads/DownloadPath.h"
#include "service/Downloads/FileList.h"
#include "service/Intake/BodyCipher.h"

namespace kelv {

namespace {

// The bytes of a whole block's reply, as the client's kernel holds them.
constexpr uint64_t kBlockReplyBytes = TClientHead::kSize + kDownloadBlock;

}  // namespace

std::string DownloadBusyText() { return Gbk("下载任务已满，请稍后再试"); }

std::string DownloadBusyReply(TClientHead head) {
  head[TClientHead::Status] = '1';
  head[TClientHead::MoreData] = ' ';
  head.Put(TClientHead::Length, TClientHead::LengthLen, "    0");
  std::memset(head.Bytes.data() + TClientHead::Message, 0, TClientHead::MessageLen);
  head.PutMessage(DownloadBusyText());
  return std::string(head.View());
}

TJobCap JobCapReached(size_t mine, size_t fromAddress, size_t all) {
  if (all >= kMaxDownloadJobs) return TJobCap::All;
  if (fromAddress >= kMaxJobsPerAddress) return TJobCap::Address;
  if (mine >= kMaxJobsPerClient + kMaxWaitingJobsPerClient) return TJobCap::Connection;
  return TJobCap::None;
}

bool JobWaits(size_t mine) { return mine >= kMaxJobsPerClient; }

bool JobIdleExpired(int64_t lastTakenMs, int64_t nowMs, int64_t idleMs) {
  return idleMs > 0 && nowMs - lastTakenMs >= idleMs;
}

std::string DownloadBlockReply(TClientHead head, const std::string& block, char moreData) {
  const std::string enciphered = CipherBody(head[TClientHead::Cipher], block, true);
  head[TClientHead::MoreData] = moreData;
  head.Put(TClientHead::Length, TClientHead::LengthLen,
           PadLeftTo(std::to_string(enciphered.size()), static_cast<int32_t>(TClientHead::LengthLen), ' '));
  std::string reply(head.View());
  reply += enciphered;
  return reply;
}

TDownloads::TDownloads(TDownloadHost& host, std::string folder, TDownloadJobs& jobs)
    : host_(host), folder_(std::move(folder)), jobs_(jobs) {}

TDownloads::~TDownloads() { twins_.Stop(); }

bool TDownloads::DownloadAllowedNow() { return DownloadAllowedAt(host_.Settings(), Now()); }

std::string TDownloads::ListDownloadFiles() {
  return kelv::ListDownloadFiles(folder_, host_.Settings().ListPlainFiles);
}

void TDownloads::AddDownloadJob(ConnId client, const std::string& listenPort, const TClientHead& head,
                                const std::string& body) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  TClientHead h = head;
  h[TClientHead::Compressed] = '0';

  // A client whose address cannot be read is held to its connection's cap.
  const std::string address = host_.ClientAddress(client);
  size_t mine = 0, fromAddress = 0, all = 0;
  for (const auto& j : jobs_) {
    if (j->Gone) continue;
    ++all;
    if (j->Client == client) ++mine;
    if (!address.empty() && FixedText(j->ClientAddress) == address) ++fromAddress;
  }
  if (const TJobCap cap = JobCapReached(mine, fromAddress, all); cap != TJobCap::None) {
    RefuseBusy(client, h, cap);
    return;
  }

  auto job = std::make_unique<TDownloadJob>();
  SetFixed(job->ListenPort, listenPort);
  job->Client = client;
  job->Head = h;
  job->Position = 0;
  SetFixed(job->ClientAddress, address);
  job->LastTime = Now().MsOfDay();
  job->LastTakenMs = CurrentClock().MonotonicMs();
  job->Waiting = JobWaits(mine);
  // A path that cannot be served leaves the job without a file: its one
  // block is the empty last block.
  bool outOfDescriptors = false;
  try {
    if (auto relative = RequestedPath(body)) {
      const std::string base = folder_ + "/";
      if (auto parts = ConfineDownloadPath(*relative, base.size())) {
        int fd = OpenInsideFolder(folder_, *parts);
        // The file may well be there: no descriptor is a slot not free,
        // never the empty file.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) outOfDescriptors = true;
        // Nor may a download take one of the descriptors the program keeps.
        if (fd >= 0 && InDescriptorHeadroom(fd)) {
          ::close(fd);
          fd = -1;
          outOfDescriptors = true;
        }
        if (fd >= 0) {
          job->File.Reset(fd);
          std::string path = base;
          for (size_t i = 0; i < parts->size(); ++i) path += (i ? "/" : "") + (*parts)[i];
          SetFixed(job->Path, path);
        }
      }
    }
  } catch (const std::exception&) {
    job->File.Reset();
    SetFixed(job->Path, "");
  }
  if (outOfDescriptors) {
    RefuseBusy(client, h, TJobCap::All);
    return;
  }
  jobs_.push_back(std::move(job));
}

char TDownloads::ReadBlock(TDownloadJob& job, std::string& block) {
  block.clear();
  if (!job.File.Open()) return ' ';
  block.resize(kDownloadBlock);
  const ssize_t n = ReadFileAt(job.File.Get(), block.data(), kDownloadBlock, static_cast<off_t>(job.Position));
  if (n < 0) {
    // The blocks so far are all the client gets; the empty last block tells
    // it so rather than leaving it waiting.
    block.clear();
    job.File.Reset();
    return ' ';
  }
  block.resize(static_cast<size_t>(n));
  job.Position += n;
  job.LastTime = Now().MsOfDay();
  return static_cast<size_t>(n) == kDownloadBlock ? '1' : ' ';
}

void TDownloads::SendDownloadBlocks() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  serving_ = true;
  std::string block;
  const int64_t idleMs = int64_t{host_.Settings().JobIdleSeconds} * 1000;
  const int64_t now = CurrentClock().MonotonicMs();
  // Bytes written to each connection in this pass.
  std::unordered_map<ConnId, uint64_t> written;
  // The newest job first. The jobs stay where they are until the pass is
  // over; each is held by its own pointer, so a job added meanwhile moves none.
  for (size_t i = jobs_.size(); i-- > 0;) {
    TDownloadJob* job = jobs_[i].get();
    if (job->Gone) continue;
    if (!FindJobClient(*job)) {
      job->Gone = true;
      continue;
    }
    if (job->Waiting) continue;
    const TPaceRoom room = RoomForBlock(*job, now, idleMs, written[job->Client]);
    if (room == TPaceRoom::None) {
      if (JobIdleExpired(job->LastTakenMs, now, idleMs)) EndClientIfIdle(*job, now, idleMs);
      continue;
    }
    const char flag = ReadBlock(*job, block);
    // A block the client had room for restarts its idle clock; one that only
    // asks a held-back client for its room does not.
    if (room == TPaceRoom::Block) job->LastTakenMs = now;
    std::string reply;
    try {
      reply = DownloadBlockReply(job->Head, block, flag);
    } catch (const std::exception&) {
      job->Gone = true;
      continue;
    }
    if (!host_.SendToClient(job->Client, reply)) {
      job->Gone = true;
      continue;
    }
    written[job->Client] += reply.size();
    host_.BlockSent();
    if (flag != '1') job->Gone = true;
  }
  serving_ = false;
  Sweep();
  FlushBusyLog(false);
}

TPaceRoom TDownloads::RoomForBlock(TDownloadJob& job, int64_t nowMs, int64_t idleMs, uint64_t writtenThisPass) {
  const bool busy = host_.OutputBusy(job.Client);
  TSendProgress progress;
  if (!host_.SendProgress(job.Client, progress)) return busy ? TPaceRoom::None : TPaceRoom::Block;
  // Room the client makes, however slowly, is a client that takes what it
  // is sent: the next block waits for that, not for the kernel's buffers
  // to drain.
  TDownloadPace& pace = PaceOf(job.Client);
  if (pace.Note(progress, nowMs)) job.LastTakenMs = nowMs;
  if (busy) return TPaceRoom::None;
  const TPaceRoom room = pace.Room(progress, kBlockReplyBytes, nowMs, idleMs);
  // Nor is a block written while bytes given to the kernel before this pass
  // wait unsent: the kernel would join them into one large segment, and a
  // client's kernel announces room it has made only in steps of the largest
  // segment it has seen. The blocks of one pass may wait their turn behind
  // each other: a kernel that paces its segments (a distant client) still
  // has the first of them when the next job looks.
  if (progress.Held > kDownloadHeldBound || progress.Unsent > writtenThisPass || room == TPaceRoom::None)
    return TPaceRoom::None;
  pace.Sending(progress, kBlockReplyBytes);
  return room;
}

TDownloadPace& TDownloads::PaceOf(ConnId client) {
  auto [it, added] = paces_.try_emplace(client);
  if (added) host_.AskForWindow(client, kWindowProbeSeconds);
  return it->second;
}

void TDownloads::SendTimerTick() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (++ticks_ < kTicksPerBlock) return;
  ticks_ = 0;
  SendDownloadBlocks();
}

void TDownloads::RefuseBusy(ConnId client, const TClientHead& head, TJobCap cap) {
  // The client learns at once that this file does not come now, and why: an
  // empty block would tell it the file is empty.
  try {
    if (host_.SendToClient(client, DownloadBusyReply(head))) host_.BlockSent();
  } catch (const std::exception&) {
  }
  ++busyPending_;
  try {
    std::string text = Gbk("下载任务已满，拒绝下载请求");
    if (cap == TJobCap::Connection) text += Gbk("（该连接的任务数已达上限）");
    if (cap == TJobCap::Address) text += Gbk("（该地址的任务数已达上限）");
    const std::string address = host_.ClientAddress(client);
    if (!address.empty()) text += Gbk("，来源：") + address;
    busyLast_ = std::move(text);
    FlushBusyLog(!busyLogged_);
  } catch (const std::exception&) {
    // The refusal is counted; its line comes with the next one.
  }
}

void TDownloads::FlushBusyLog(bool force) {
  if (busyPending_ == 0) return;
  const int64_t now = CurrentClock().MonotonicMs();
  if (!force && now - busyLoggedMs_ < kBusyLogSpanMs) return;
  std::string text = busyLast_;
  if (busyPending_ > 1) text += Gbk("（同类共") + std::to_string(busyPending_) + Gbk("次）");
  busyPending_ = 0;
  busyLoggedMs_ = now;
  busyLogged_ = true;
  host_.WriteLog(2, text);
}

void TDownloads::EndClientIfIdle(TDownloadJob& job, int64_t nowMs, int64_t idleMs) {
  const ConnId client = job.Client;
  // A job kept waiting while its connection's output is full by the client's
  // other jobs is not idle as long as the client takes their blocks: the job
  // takes the connection's latest take, and is looked at again only once that
  // is as old.
  for (const auto& j : jobs_)
    if (j->Client == client) job.LastTakenMs = std::max(job.LastTakenMs, j->LastTakenMs);
  if (!JobIdleExpired(job.LastTakenMs, nowMs, idleMs)) return;
  for (auto& j : jobs_)
    if (j->Client == client) j->Gone = true;
  host_.CloseIdleClient(client);
}

bool TDownloads::FindJobClient(const TDownloadJob& job) {
  return host_.ClientOpen(job.Client, TrimText(FixedText(job.ListenPort)));
}

void TDownloads::DropJobsOf(ConnId client) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& j : jobs_)
    if (j->Client == client) j->Gone = true;
  Sweep();
}

void TDownloads::Sweep() {
  if (serving_) return;
  if (std::erase_if(jobs_, [](const std::unique_ptr<TDownloadJob>& j) { return j->Gone; }) == 0) return;
  StartWaitingJobs();
  // A connection's pace goes with its last job, and its kernel stops asking
  // for the client's room: a later download on it starts afresh.
  std::unordered_set<ConnId> withJobs;
  for (const auto& j : jobs_) withJobs.insert(j->Client);
  std::erase_if(paces_, [&](const auto& p) {
    if (withJobs.count(p.first) > 0) return false;
    host_.AskForWindow(p.first, 0);
    return true;
  });
}

void TDownloads::StartWaitingJobs() {
  std::unordered_map<ConnId, size_t> running;
  bool waiting = false;
  for (const auto& j : jobs_) {
    if (j->Waiting)
      waiting = true;
    else
      ++running[j->Client];
  }
  if (!waiting) return;
  const int64_t now = CurrentClock().MonotonicMs();
  // The oldest waiting job of a connection goes first, as it was asked.
  for (auto& j : jobs_) {
    if (!j->Waiting) continue;
    size_t& n = running[j->Client];
    if (n >= kMaxJobsPerClient) continue;
    ++n;
    j->Waiting = false;
    j->LastTime = Now().MsOfDay();
    j->LastTakenMs = now;
  }
}

size_t TDownloads::JobCount() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->Gone; }));
}

}  // namespace kelv
