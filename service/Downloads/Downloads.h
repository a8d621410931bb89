#pragma once
// The download service: the file list of 9002 with its time windows, the
// block download of 9003 and the ".Zzip" twins made at each service start.
//
// It knows no socket and no timer. The service calls it: the intake with the
// 9002 and 9003 requests, the send timer on every fourth 5-ms tick
// (SendDownloadBlocks), the close of a connection (DropJobsOf) and the start
// (StartZzipTwins). It answers through TDownloadHost. The calls may come
// from different threads: the job list has its own lock, which a send may
// re-enter to report the close of its connection.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/FuncTables.h"
#include "service/Downloads/DownloadHost.h"
#include "service/Downloads/DownloadJob.h"
#include "service/Downloads/DownloadPace.h"
#include "service/Downloads/ZzipTwins.h"
#include "service/State/ClientHead.h"

namespace kelv {

// Bytes of a file in one block.
inline constexpr size_t kDownloadBlock = 4096;
// Jobs one connection may run at once, one client address may hold (all its
// connections together: a client cannot take the others' slots by opening
// more), and all connections together (one each for as many clients as the
// slots made at start). Each job holds its file open, so the process needs a
// descriptor limit above the clients plus these. A request past the address
// or the whole cap gets the busy reply at once, never the empty block: that
// one says the file is empty, and a client would install it as such.
inline constexpr size_t kMaxJobsPerClient = 8;
inline constexpr size_t kMaxJobsPerAddress = 64;
inline constexpr size_t kMaxDownloadJobs = 1024;
// Jobs of one connection past its running ones wait their turn, in the order
// asked: a client updating its program asks for all its files at once. A
// program's update is some tens of files; this many waiting keep one
// connection to half its address's share, so that other clients behind the
// same address (an office behind one router) still find room. Past it, the
// busy reply. Waiting jobs hold their files and count in the other caps.
inline constexpr size_t kMaxWaitingJobsPerClient = 24;
// Refused requests are logged at the first, then at most once in this span
// with the number since.
inline constexpr int64_t kBusyLogSpanMs = 60000;
// The send timer's ticks per block tick.
inline constexpr int kTicksPerBlock = 4;

using TDownloadJobs = std::vector<std::unique_ptr<TDownloadJob>>;

// Status 1 with this text: no slot is free for the request.
std::string DownloadBusyText();

// The reply to a request that found no free slot: Head with Status 1, the
// busy text as its message, no body and no more data.
std::string DownloadBusyReply(TClientHead head);

// Which cap, if any, refuses one more job to a connection that holds Mine
// jobs (running and waiting), from an address that holds FromAddress, with
// All jobs in all.
enum class TJobCap { None, Connection, Address, All };
TJobCap JobCapReached(size_t mine, size_t fromAddress, size_t all);

// Whether one more job of a connection that holds Mine jobs waits its turn.
bool JobWaits(size_t mine);

// Whether a job whose client last showed progress at LastTakenMs (monotonic)
// has waited its idle time out at NowMs. An idle time of 0 or below never ends.
bool JobIdleExpired(int64_t lastTakenMs, int64_t nowMs, int64_t idleMs);

// One block reply: Head with the flag in MoreData and the enciphered
// block's length in Length, then the block enciphered by Head's Cipher.
// Throws SysError when the cipher needs the client key and none is loaded.
std::string DownloadBlockReply(TClientHead head, const std::string& block, char moreData);

class TDownloads {
 public:
  // Folder: the download folder (the working folder's "Download"). Jobs: the
  // job list, which the service state keeps across a stop.
  TDownloads(TDownloadHost& host, std::string folder, TDownloadJobs& jobs);
  ~TDownloads();
  TDownloads(const TDownloads&) = delete;
  TDownloads& operator=(const TDownloads&) = delete;

  // 9002: whether the list may be given now (the program's clock).
  bool DownloadAllowedNow();
  // 9002: the list of the folder's files.
  std::string ListDownloadFiles();
  // 9003: a job that sends the file named by field 4 of Body (deciphered)
  // to Client, whose listener's port text is ListenPort. Head is the
  // request's header. Sends nothing itself, except the busy reply to a
  // request past a cap.
  void AddDownloadJob(ConnId client, const std::string& listenPort, const TClientHead& head,
                      const std::string& body);
  // The next block of every running job, the newest job first, while its
  // connection has room. A job whose client has acknowledged nothing for the
  // idle time of the settings ends, and its connection is closed: it holds a
  // slot for nothing.
  void SendDownloadBlocks();
  // One tick of the 5-ms send timer: the blocks go on every fourth.
  void SendTimerTick();
  // Whether the job's client is still open on a listener of its port.
  bool FindJobClient(const TDownloadJob& job);
  // The connection closed: its jobs end without a reply.
  void DropJobsOf(ConnId client);

  // The twins of the whole folder, made on a thread of their own.
  void StartZzipTwins() { twins_.Start(folder_); }
  // Waits for the twins under way (tests, and before the folder goes).
  void WaitZzipTwins() { twins_.Wait(); }
  bool ZzipTwinsBusy() const { return twins_.Busy(); }

  size_t JobCount() const;
  const std::string& Folder() const { return folder_; }

 private:
  // Reads the job's next block; the flag '1' when it holds a whole block,
  // else a blank (the last block; also after a read error).
  char ReadBlock(TDownloadJob& job, std::string& block);
  // Drops the jobs marked gone, unless a pass over the list is under way,
  // and starts the waiting jobs their connections now have room for.
  void Sweep();
  void StartWaitingJobs();
  // Whether the job's connection may take another block now, and whether
  // as one the client has room for or as one that asks for its room. Notes
  // the client's progress on the way. WrittenThisPass: the bytes written to
  // the connection earlier in this pass.
  TPaceRoom RoomForBlock(TDownloadJob& job, int64_t nowMs, int64_t idleMs, uint64_t writtenThisPass);
  // The pace of the job's connection; the first job of a connection has its
  // kernel ask the client for its room until its last job ends.
  TDownloadPace& PaceOf(ConnId client);
  // Refuses a request past a cap with the busy reply; counted, and logged
  // at a bounded rate.
  void RefuseBusy(ConnId client, const TClientHead& head, TJobCap cap);
  // Writes the refusals not yet logged: at once when Force, else once the
  // span since the last line is over.
  void FlushBusyLog(bool force);
  // With no progress on any of its jobs for idleMs, ends every job of the
  // job's connection and closes it.
  void EndClientIfIdle(TDownloadJob& job, int64_t nowMs, int64_t idleMs);

  TDownloadHost& host_;
  std::string folder_;
  TDownloadJobs& jobs_;
  // Per connection with jobs.
  std::unordered_map<ConnId, TDownloadPace> paces_;
  // Re-entrant: a send may report the close of its connection at once.
  mutable std::recursive_mutex lock_;
  bool serving_ = false;
  int ticks_ = 0;
  // Busy refusals not yet in the log, and when the last line was written.
  int64_t busyPending_ = 0;
  std::string busyLast_;  // the text of the latest refusal
  int64_t busyLoggedMs_ = 0;
  bool busyLogged_ = false;
  TZzipTwinMaker twins_;
};

}  // namespace kelv
