/*
 * Tests a local time against the two download periods and builds the list text from one folder
 * walk, a row for each entry that passes the filter.
 */
#include "service/Downloads/FileList.h"

#include <cstdio>
#include <exception>

#include "service/Downloads/DownloadFolder.h"

namespace kelv {
namespace {

// A period whose start is after its end runs over midnight: 22:00 to 06:00 takes in 23:00 and
// 05:00 but not 12:00.
bool InPeriod(int32_t start, int32_t end, int32_t t) {
  if (start <= end) return start <= t && t <= end;
  return t >= start || t <= end;
}

}  // namespace

bool DownloadAllowedAt(const TDownloadSettings& s, const LocalTime& now) {
  if (now.IsWeekend() && s.DownloadWeekendFree) return true;
  const int32_t t = now.MsOfDay();
  return InPeriod(s.DownloadStart1, s.DownloadEnd1, t) || InPeriod(s.DownloadStart2, s.DownloadEnd2, t);
}

std::string ListTimeText(std::time_t mtime) {
  std::tm tm{};
  if (::localtime_r(&mtime, &tm) == nullptr) return std::string(17, '0');
  char buf[80];
  // An odd second is rounded down: 37 / 2 * 2 gives 36.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
  return buf;
}

std::string ListDownloadFiles(const std::string& folder, bool listPlainFiles) {
  std::string rows;
  try {
    const bool ok = WalkDownloadFolder(folder, [&](int, const std::string& relative, const TFolderEntry& f) {
      // Equal flags mean the unwanted kind: a twin while plain files are listed, or a plain file
      // while twins are.
      if (IsZzipTwin(f.Name) == listPlainFiles) return;
      rows += relative + "|" + std::to_string(static_cast<long long>(f.Stat.st_size)) + "|" +
              ListTimeText(f.Stat.st_mtim.tv_sec) + "|\r\n";
    });
    // A walk that fails or throws drops the rows gathered so far, so a partial list is not
    // returned.
    if (ok) return rows;
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace kelv
