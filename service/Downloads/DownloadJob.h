#pragma once
// One file being sent to a client in blocks. The job holds its file open from
// the request to the last block, so a file replaced while it is being sent
// (or a twin remade at a service start) never mixes two versions into one
// download.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "messaging/FuncTables.h"
#include "service/State/ClientHead.h"

namespace kelv {

// An open file descriptor, closed when the owner goes. -1: none.
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : fd_(fd) {}
  ~TFileHandle();
  TFileHandle(TFileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TFileHandle& operator=(TFileHandle&& o) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads up to N bytes at Offset, fewer only at the end of the file; -1 on a
// read error.
ssize_t ReadFileAt(int fd, void* data, size_t n, off_t offset);

inline constexpr int32_t kDownloadPathSize = 1024;

struct TDownloadJob {
  // The port text of the listener on which the client is connected.
  char ListenPort[6] = {};
  // The client's connection: blocks go to this identity only, never to a
  // later connection that takes over its slot.
  ConnId Client = 0;
  // The request's header with Compressed '0'; MoreData and Length are
  // written for every block, Cipher chooses the blocks' cipher.
  TClientHead Head;
  // The full path of the file being sent (file-system bytes), empty when the
  // request named no file that may be served.
  char Path[kDownloadPathSize] = {};
  // Byte offset of the next block.
  int64_t Position = 0;
  // The client's address (dotted IPv4), empty when it could not be read:
  // the jobs of one address are capped together.
  char ClientAddress[16] = {};
  // Milliseconds of the day at which the job was made or last read a block.
  int32_t LastTime = 0;
  // When (monotonic) the job was made, started, read a block or last saw its
  // client take something: the idle time counts from it.
  int64_t LastTakenMs = 0;
  // Set while the job waits for one of its connection's running jobs to end.
  bool Waiting = false;
  // The file, open from the request on; not open for a refused request,
  // which is answered with one empty block.
  TFileHandle File;
  // Set when the connection closed while the job list was being served; the
  // job goes at the end of that pass.
  bool Gone = false;
};

}  // namespace kelv
