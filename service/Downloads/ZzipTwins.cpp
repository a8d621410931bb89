/*
 * Keeps a zlib-compressed copy beside each download file, either for a single file or for a whole
 * folder on a background thread. A folder run makes two walks: the first deletes outdated copies,
 * the second compresses file by file through MakeZzipTwinAt and CompressStream. One cancel flag is
 * handed down through all these calls and is looked at before each chunk, so a stop takes effect
 * in the middle of a large file. TZzipTwinMaker owns the thread and that flag, and guards its busy
 * state with a mutex.
 */
#include "service/Downloads/ZzipTwins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "service/Downloads/DownloadFolder.h"
#include "service/Downloads/DownloadJob.h"
#include "service/Downloads/DownloadPath.h"

namespace kelv {
namespace {

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// A write may take only part of the data: if 10000 of 16534 bytes go out, the loop goes on with
// the other 6534. An interrupted call is repeated with nothing lost.
bool WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// A twin made before its file last changed (content or name) no longer shows
// that file: it goes at once, before the twins are remade one by one.
void DropStaleTwin(int dirFd, const TFolderEntry& file) {
  const std::string twin = file.Name + ".Zzip";
  struct stat st{};
  // A link or folder that happens to bear the twin's name is left alone.
  if (::fstatat(dirFd, twin.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  // The later of the two times counts, because a rename or a restored modification time can leave
  // st_mtim old while st_ctim moves on.
  const timespec& changed = Newer(file.Stat.st_ctim, file.Stat.st_mtim) ? file.Stat.st_ctim : file.Stat.st_mtim;
  // Equal times also delete the twin, since they cannot show which came first.
  if (!Newer(st.st_mtim, changed)) ::unlinkat(dirFd, twin.c_str(), 0);
}

}  // namespace

bool CompressStream(int source, int dest, const std::atomic<bool>* cancel) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) return false;
  std::vector<unsigned char> in(kZzipChunk), out(kZzipChunk);
  bool ok = true;
  off_t offset = 0;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    if (Cancelled(cancel)) {
      ok = false;
      break;
    }
    const ssize_t n = ReadFileAt(source, in.data(), in.size(), offset);
    if (n < 0) {
      ok = false;
      break;
    }
    offset += n;
    // A short read is taken as the end of the file. With 20000 bytes the reads give 16534 and
    // 3466, and the second finishes the stream; with exactly 16534 a further read of 0 bytes does.
    // An empty file still yields a complete stream.
    flush = static_cast<size_t>(n) < in.size() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that deflate holds more, so it is called again until it leaves
    // room. Z_BUF_ERROR is no failure here: it only says that the last call had nothing left to
    // do.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      if (!WriteAll(dest, out.data(), out.size() - z.avail_out)) {
        ok = false;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return ok;
}

void MakeZzipTwinAt(int dirFd, const std::string& name, const std::atomic<bool>* cancel) {
  if (IsZzipTwin(name) || IsTwinTempName(name)) return;
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a pipe without a
  // writer. The type is then checked on the open descriptor, so it is the checked file that gets
  // read.
  const int src = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (src < 0) return;
  struct stat st{};
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return;
  }
  const std::string twin = name + ".Zzip";
  const std::string temp = TwinTempName(name);
  const int dst = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = dst >= 0 && CompressStream(src, dst, cancel);
  ::close(src);
  // Closing can still report a failed write, so its result counts before the rename.
  if (dst >= 0 && ::close(dst) != 0) ok = false;
  // Both names lie in one folder, so the rename swaps the old twin for the new in a single step.
  if (ok && ::renameat(dirFd, temp.c_str(), dirFd, twin.c_str()) == 0) return;
  if (dst >= 0) ::unlinkat(dirFd, temp.c_str(), 0);
  // The file is left without a twin rather than with one of other content;
  // a run that was ended keeps the twins it has not come to.
  if (!Cancelled(cancel)) {
    struct stat t{};
    if (::fstatat(dirFd, twin.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(t.st_mode))
      ::unlinkat(dirFd, twin.c_str(), 0);
  }
}

void MakeZzipTwin(const std::string& path, const std::atomic<bool>* cancel) {
  const size_t slash = path.rfind('/');
  // "a.txt" gives "." and "a.txt", "/a.txt" gives "/" and "a.txt", "/d/a.txt" gives "/d" and
  // "a.txt". A path ending in a slash has no name and is ignored.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  MakeZzipTwinAt(fd, name, cancel);
  ::close(fd);
}

void DropStaleTwins(const std::string& folder, const std::atomic<bool>* cancel) {
  WalkDownloadFolder(folder, [&](int dirFd, const std::string&, const TFolderEntry& f) {
    if (!IsZzipTwin(f.Name) && !Cancelled(cancel)) DropStaleTwin(dirFd, f);
  });
}

void MakeZzipTwins(const std::string& folder, const std::atomic<bool>* cancel) {
  DropStaleTwins(folder, cancel);
  // Cancelling does not break off the walk; the remaining entries are passed over without work.
  WalkDownloadFolder(folder, [&](int dirFd, const std::string&, const TFolderEntry& f) {
    if (!IsZzipTwin(f.Name) && !Cancelled(cancel)) MakeZzipTwinAt(dirFd, f.Name, cancel);
  });
}

TZzipTwinMaker::~TZzipTwinMaker() { Stop(); }

void TZzipTwinMaker::Start(const std::string& folder) {
  // The old thread must be joined first: assigning over a joinable std::thread ends the program,
  // and clearing cancel_ earlier could let the old run carry on.
  Stop();
  cancel_ = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set before the thread exists, so a Wait right after Start does not return too early.
    busy_ = true;
  }
  thread_ = std::thread([this, folder] {
    try {
      MakeZzipTwins(folder, &cancel_);
    } catch (const std::exception&) {
      // The files not reached keep no twin until the next start; the
      // service goes on without them.
    }
    // Reached after a cancelled run or a caught exception too, so those in Wait are woken then as
    // well.
    std::lock_guard<std::mutex> g(lock_);
    busy_ = false;
    done_.notify_all();
  });
}

void TZzipTwinMaker::Stop() {
  // The flag stays set until the next Start. The join may last as long as the chunk in hand, and
  // must not be made from the twin thread itself.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void TZzipTwinMaker::Wait() {
  std::unique_lock<std::mutex> g(lock_);
  done_.wait(g, [&] { return !busy_; });
}

bool TZzipTwinMaker::Busy() const {
  std::lock_guard<std::mutex> g(lock_);
  return busy_;
}

}  // namespace kelv
