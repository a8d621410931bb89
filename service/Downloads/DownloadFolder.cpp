/*
 * Walks a folder tree of limited depth through open descriptors and hands its servable regular
 * files to a visitor. Each level reads and sorts its whole folder first, then opens subfolders
 * relative to the descriptor it holds, which therefore stays open until its subtree is done.
 */
#include "service/Downloads/DownloadFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "service/Downloads/DownloadPath.h"

namespace kelv {
namespace {

// The top folder is level 1: a\b\file is visited, while a folder a\b\c is not entered.
constexpr int kLevels = 3;

struct TEntry {
  TFolderEntry E;
  bool Folder = false;
};

// The files and folders of the folder Fd (which this takes over), sorted.
std::vector<TEntry> ReadFolder(int fd) {
  std::vector<TEntry> out;
  DIR* d = ::fdopendir(fd);
  // Only a successful fdopendir takes the descriptor over; after a failure it must be closed here.
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    TEntry t;
    // A symbolic link is examined as itself, so it counts as neither folder nor regular file
    // below.
    if (::fstatat(::dirfd(d), de->d_name, &t.E.Stat, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(t.E.Stat.st_mode))
      t.Folder = true;
    else if (!S_ISREG(t.E.Stat.st_mode))
      continue;
    auto gbk = GbkName(name);
    if (!gbk || !ServableName(*gbk)) continue;
    t.E.Name = name;
    t.E.GbkName = std::move(*gbk);
    out.push_back(std::move(t));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const TEntry& a, const TEntry& b) { return a.E.GbkName < b.E.GbkName; });
  return out;
}

void Walk(int fd, const std::string& prefix, int level, const TFileVisitor& visit) {
  // The entries are read first and the folder is kept open for the visitor;
  // a duplicate goes to the reader, which closes it.
  const int readFd = ::dup(fd);
  // The duplicate shares its read offset with fd, hence the rewind before reading.
  if (readFd < 0) return;
  ::lseek(readFd, 0, SEEK_SET);
  for (const TEntry& t : ReadFolder(readFd)) {
    if (!t.Folder) {
      visit(fd, prefix + t.E.GbkName, t.E);
    } else if (level < kLevels) {
      // Fails if the folder was replaced by a link since it was listed.
      const int sub = ::openat(fd, t.E.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Walk(sub, prefix + t.E.GbkName + "\\", level + 1, visit);
      ::close(sub);
    }
  }
}

}  // namespace

bool WalkDownloadFolder(const std::string& folder, const TFileVisitor& visit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Walk(fd, "", 1, visit);
  ::close(fd);
  return true;
}

bool IsZzipTwin(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".Zzip") == 0;
}

}  // namespace kelv
