#pragma once
// The answer to 9002: the time windows in which downloads are allowed and
// the list of the download folder's files.

#include <ctime>
#include <string>

#include "platform/Clock.h"
#include "service/Downloads/DownloadHost.h"

namespace kelv {

// Whether a 9002 request at Now may be answered with the list: at the
// weekend when DownloadWeekendFree is set, else when Now lies in one of the
// two periods, both ends included.
bool DownloadAllowedAt(const TDownloadSettings& settings, const LocalTime& now);

// The rows of the list, one per file of the three levels: its relative path
// ("\" between the parts), its size, its last-write time, each followed by
// "|", then CR LF. ListPlainFiles chooses the plain files or the twins.
// Empty when the folder cannot be read.
std::string ListDownloadFiles(const std::string& folder, bool listPlainFiles);

// A file's last-write time as the list shows it: local time, "YYYYMMDD
// HH:MM:SS", to the two seconds that directory listings keep.
std::string ListTimeText(std::time_t mtime);

}  // namespace kelv
