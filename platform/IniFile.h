#pragma once
// An ini file read and written the way the profile calls of the old platform
// did it, which is what the gateway's settings files expect:
// - every call reads the file anew, so several objects on one file (the main
//   window, the upper-link section, the settings dialog) never see stale data;
// - a missing file, section or key, or an integer that does not convert, gives
//   the caller's default; a Boolean is an integer, 0 false;
// - section and key names match without regard to the case of A to Z (the
//   second byte of a GBK character is never folded);
// - a section that appears twice is seen only where it first appears, and a
//   key that appears twice in it reads as its first line; a value wholly
//   inside a pair of double or single quotes reads without them;
// - texts are bytes: GBK keys and values pass through untouched;
// - every write reaches the file at once and keeps the rest of it: comments,
//   the order of sections and keys, other sections, and the file's line ends
//   (a new or empty file gets CR LF). A write changes the line reads take, or
//   adds the key to the first section of the name, or adds the section;
// - DeleteKey drops the key from every part of its section and EraseSection
//   drops every part of the section, so that nothing the reads did not see
//   comes to light after the delete.
//
// A file the gateway cannot read as GBK text (a NUL byte, UTF-16, a leading
// UTF-8 mark) and a path that is no regular file (a folder, a FIFO, a socket,
// a device) are refused: Readable() is false and LastError() says why, reads
// give their defaults, and no write touches the file. A FIFO or a device is
// never opened.
//
// A write that cannot be done (read-only file or folder, a name or value that
// would break the file's lines) answers false and leaves the reason in
// LastError(); nothing here throws.
//
// Each object keeps what the file's bytes parsed to at its last read, and
// parses again only when a read finds other bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv {

// Times of day are milliseconds since midnight, as LocalTime::MsOfDay().
constexpr int32_t TimeOfDayMs(int hour, int minute, int second = 0) {
  return ((hour * 60 + minute) * 60 + second) * 1000;
}

struct IniDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const IniDate&) const = default;
};

// Time-of-day text as the settings hold it: "HH:MM:SS". Reading also takes
// "H:MM", "HH:MM" and "H:MM:SS". False for anything else or a value out of range.
std::string FormatIniTime(int32_t msOfDay);
bool ParseIniTime(const std::string& text, int32_t& msOfDay);
// Dates: "YYYY-MM-DD" (a real calendar day).
std::string FormatIniDate(const IniDate& d);
bool ParseIniDate(const std::string& text, IniDate& d);
// Optional sign and decimal digits that fit 32 bits, blanks around allowed.
bool ParseIniInteger(const std::string& text, int32_t& value);

// How writes treat a file. The defaults suit the settings files.
struct IniWriteRules {
  // Every write leaves the file to its owner alone (mode 0600), also one that
  // others could read before.
  bool ownerOnly = false;
  // Writes only ever replace the file whole (written aside, then renamed):
  // where the folder takes no new file the write fails rather than rewrite
  // the file in place, so a failure never leaves half a file.
  bool wholeOnly = false;
};

// Replaces a whole file with data the way ini writes do (written aside and
// renamed where the folder allows, a read-only file left alone). False with
// the reason (GBK) in *error.
bool ReplaceIniFileBytes(const std::string& path, const std::string& data, std::string* error);
// Reads a whole file of at most kIniMaxFileSize bytes.
bool ReadIniFileBytes(const std::string& path, std::string& data, std::string* error);

// Files beyond this size are not read (and not rewritten).
inline constexpr size_t kIniMaxFileSize = 8u << 20;

class IniFile {
 public:
  explicit IniFile(std::string fileName, IniWriteRules rules = {});
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& def) const;
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def) const;
  bool ReadBool(const std::string& section, const std::string& ident, bool def) const;
  int32_t ReadTime(const std::string& section, const std::string& ident, int32_t defMs) const;
  IniDate ReadDate(const std::string& section, const std::string& ident, const IniDate& def) const;

  bool WriteString(const std::string& section, const std::string& ident, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  bool WriteBool(const std::string& section, const std::string& ident, bool value);
  bool WriteTime(const std::string& section, const std::string& ident, int32_t msOfDay);
  bool WriteDate(const std::string& section, const std::string& ident, const IniDate& value);

  // False (with LastError) when the file is there but cannot be read or is
  // refused, so every read gives its default; a missing file counts as
  // readable and empty.
  bool Readable() const;

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& ident) const;
  // Key names of a section in file order, each once; empty when it is missing.
  std::vector<std::string> ReadSection(const std::string& section) const;
  std::vector<std::string> ReadSections() const;
  // Removes a whole section; true also when it was not there.
  bool EraseSection(const std::string& section);
  // Removes one key; the section stays, also when it becomes empty.
  bool DeleteKey(const std::string& section, const std::string& ident);

  // Why the last failing call failed (GBK, fit for the log, the path turned
  // from the file system's UTF-8 into GBK); empty after a call that succeeded.
  const std::string& LastError() const { return lastError_; }

 private:
  struct Parsed;
  // Reads the file; nullptr (with LastError) when it cannot be read. Call
  // under the file lock.
  const Parsed* Read() const;

  std::string fileName_;
  IniWriteRules rules_;
  mutable std::string lastError_;
  mutable std::unique_ptr<Parsed> parsed_;
  mutable std::string readBuffer_;
};

}  // namespace kelv
