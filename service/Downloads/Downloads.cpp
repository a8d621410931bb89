#include "service/Downloads/Downloads.h"

#include <algorithm>
#include <exception>

#include "messaging/NewFunction.h"
#include "platform/Clock.h"
#include "service/Config/Settings.h"
#include "service/Downloads/DownloadPath.h"
#include "service/Downloads/FileList.h"
#include "service/Intake/BodyCipher.h"

namespace kelv {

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

  size_t mine = 0, all = 0;
  for (const auto& j : jobs_) {
    if (j->Gone) continue;
    ++all;
    if (j->Client == client) ++mine;
  }
  if (mine >= kMaxJobsPerClient || all >= kMaxDownloadJobs) {
    // No job to hold it: the empty block tells the client at once that this
    // file does not come.
    try {
      if (host_.SendToClient(client, DownloadBlockReply(h, {}, ' '))) host_.BlockSent();
    } catch (const std::exception&) {
    }
    return;
  }

  auto job = std::make_unique<TDownloadJob>();
  SetFixed(job->ListenPort, listenPort);
  job->Client = client;
  job->Head = h;
  job->Position = 0;
  job->LastTime = Now().MsOfDay();
  // A path that cannot be served leaves the job without a file: its one
  // block is the empty last block.
  try {
    if (auto relative = RequestedPath(body)) {
      const std::string base = folder_ + "/";
      if (auto parts = ConfineDownloadPath(*relative, base.size())) {
        const int fd = OpenInsideFolder(folder_, *parts);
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
  // The newest job first. The jobs stay where they are until the pass is
  // over; each is held by its own pointer, so a job added meanwhile moves none.
  for (size_t i = jobs_.size(); i-- > 0;) {
    TDownloadJob* job = jobs_[i].get();
    if (job->Gone) continue;
    if (!FindJobClient(*job)) {
      job->Gone = true;
      continue;
    }
    if (host_.OutputBusy(job->Client)) continue;
    const char flag = ReadBlock(*job, block);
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
    host_.BlockSent();
    if (flag != '1') job->Gone = true;
  }
  serving_ = false;
  Sweep();
}

void TDownloads::SendTimerTick() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (++ticks_ < kTicksPerBlock) return;
  ticks_ = 0;
  SendDownloadBlocks();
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
  std::erase_if(jobs_, [](const std::unique_ptr<TDownloadJob>& j) { return j->Gone; });
}

size_t TDownloads::JobCount() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->Gone; }));
}

}  // namespace kelv
