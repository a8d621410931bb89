#pragma once
// The download folder as the file list and the twins see it: three levels
// (the folder, its subfolders and theirs), files and folders only, each
// folder's entries in the byte order of their GBK names so that the list is
// the same on every file system, a folder's content right after the folder.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace kelv {

struct TFolderEntry {
  std::string Name;     // as the file system holds it (UTF-8)
  std::string GbkName;  // the same name in GBK, as the list shows it
  struct stat Stat {};
};

// Calls Visit for every file of the three levels, in list order, with the
// descriptor of the folder that holds it and its path relative to the
// download folder as the list gives it (GBK, "\" between the parts).
// Symbolic links, devices, FIFOs and sockets are passed over, and so is a
// name the list could not show (see ServableName). A subfolder that cannot
// be read is passed over. False when the folder itself cannot be read.
using TFileVisitor = std::function<void(int dirFd, const std::string& relative, const TFolderEntry& file)>;
bool WalkDownloadFolder(const std::string& folder, const TFileVisitor& visit);

// True for a twin: a name whose extension is exactly ".Zzip".
bool IsZzipTwin(const std::string& name);

}  // namespace kelv
