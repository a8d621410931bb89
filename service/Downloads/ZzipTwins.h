#pragma once
// The compressed twin of every download file: F + ".Zzip" holds the whole of
// F as one zlib stream at the best compression. Every service start remakes
// them all.
//
// A twin is written under a temporary name and renamed into place once it is
// whole, so the list never shows (and no client gets) a half-written twin;
// a compression that fails leaves the file without a twin. Twins older than
// their file are deleted before the slow part starts, so a changed file is
// never served through the twin of its old content.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kelv {

// Chunks in which a file is read for compressing.
inline constexpr size_t kZzipChunk = 16534;

// Compresses the whole of Source, read from its start, into Dest (both open
// descriptors). False on a read, write or zlib error, or once Cancel is set.
bool CompressStream(int source, int dest, const std::atomic<bool>* cancel = nullptr);

// Makes or remakes the twin of the file Path; nothing for a twin or a path
// that is no regular file.
void MakeZzipTwin(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// The same for the file Name of the folder DirFd.
void MakeZzipTwinAt(int dirFd, const std::string& name, const std::atomic<bool>* cancel = nullptr);

// Deletes every twin of the folder's three levels that was made before its
// file last changed (content, name or attributes).
void DropStaleTwins(const std::string& folder, const std::atomic<bool>* cancel = nullptr);

// The twins of every plain file of the folder's three levels (stale ones
// dropped first), one after
// another on the calling thread; stops early once Cancel is set.
void MakeZzipTwins(const std::string& folder, const std::atomic<bool>* cancel = nullptr);

// Makes the twins on a thread of its own, so that a large folder does not
// hold up the service: the start only sets it going.
class TZzipTwinMaker {
 public:
  TZzipTwinMaker() = default;
  ~TZzipTwinMaker();
  TZzipTwinMaker(const TZzipTwinMaker&) = delete;
  TZzipTwinMaker& operator=(const TZzipTwinMaker&) = delete;

  // Ends a run still under way, then starts a new one over Folder.
  void Start(const std::string& folder);
  // Ends a run under way (the file being compressed is left without a new
  // twin) and waits for its thread.
  void Stop();
  // Waits until the run under way is done.
  void Wait();
  bool Busy() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable done_;
  bool busy_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace kelv
