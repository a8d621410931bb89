// Texts of the worker that need no thread and no link: entry-way codes, the
// 5100 answer's helpers, the reply bytes and the request-error line.

#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>

#include "messaging/NewDesunit.h"
#include "messaging/NewFunction.h"
#include "messaging/Qdes.h"
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "platform/Gbk.h"
#include "service/Answers/ReplyRules.h"
#include "service/Answers/RequestErrorLine.h"
#include "service/GetResult/GetResult.h"
#include "service/State/ClientHead.h"

namespace kelv {

namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days from 30 December 1899 to the civil date.
int64_t DaysSince1899(int y, int m, int d) {
  // Days from 1 March of year 0 (proleptic Gregorian), shifted to the epoch.
  auto days = [](int64_t yy, int64_t mm, int64_t dd) {
    yy -= mm <= 2;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
  };
  return days(y, m, d) - days(1899, 12, 30);
}

}  // namespace

bool IsWorkerFuncId(const std::array<char, kClientHeadSize>& head) {
  const std::string_view id(head.data() + TClientHead::FuncIdAt, TClientHead::FuncIdLen);
  return id == "5100" || id == "5306" || id == "5424" || id == "5429" || id == "5430";
}

char EntrustWayToUpper(char c) {
  switch (c) {
    case '1': return '4';
    case '2': return '0';
    case '3':
    case '4':
    case '6': return '7';
    case '5': return '1';
    default: return ' ';
  }
}

char EntrustWayFromUpper(char c) {
  switch (c) {
    case '0': return '2';
    case '1': return '5';
    case '4': return '1';
    case '7': return '3';
    default: return ' ';
  }
}

std::string RightsDigits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '1' && c <= '8') out.push_back(c);
  return out;
}

std::string MonthEnd(std::string_view d) {
  int y = 0;
  int m = 0;
  bool valid = d.size() >= 6;
  for (size_t i = 0; valid && i < 6; ++i) valid = d[i] >= '0' && d[i] <= '9';
  if (valid) {
    std::from_chars(d.data(), d.data() + 4, y);
    std::from_chars(d.data() + 4, d.data() + 6, m);
    valid = y >= 1 && m >= 1 && m <= 12;
  }
  return std::string(d) + (valid ? std::to_string(DaysInMonth(y, m)) : std::string("31"));
}

std::string ClientIniVersion(const std::string& appDir) {
  const std::string path = appDir + "/Download/Brevandil.ini";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "0";
  const IniFile ini(path);
  return std::to_string(ini.ReadInteger("INIVersion", "LastDate", 20070516));
}

std::string DateSerialText() {
  const LocalTime t = Now();
  const double serial = static_cast<double>(DaysSince1899(t.year, t.month, t.day)) +
                        static_cast<double>(t.MsOfDay()) / 86400000.0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, serial, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

std::vector<int32_t> WorkerMaskFields(int32_t funcId) {
  switch (funcId) {
    case 5100: return {5};
    case 5306: return {9};
    default: return {};
  }
}

// The same line as the upper road's, split the same way the builders split
// a body (byte-wise), so a field the worker sends as a password is the field
// that is masked.
std::string RequestErrorLine(std::string_view funcId, std::string_view errorText,
                             std::string_view body, const std::vector<int32_t>& maskFields) {
  std::vector<TMaskField> masks;
  for (int32_t field : maskFields) masks.push_back(TMaskField{field, false});
  return RequestErrorLine(funcId, errorText, body, masks);
}

// The worker's changes to the request's header come first; the rest of the
// reply is every road's.
std::string BuildWorkerReply(const std::array<char, kClientHeadSize>& head, int32_t resultCode,
                             int32_t count, int32_t account, const std::string& errorText,
                             const std::string& answer) {
  TClientHead h = TClientHead::From(head.data());
  h[TClientHead::Compressed] = '0';
  h[TClientHead::MoreData] = ' ';
  std::string acct = std::to_string(account).substr(0, TClientHead::AccountLen);
  acct.resize(TClientHead::AccountLen, ' ');
  h.Put(TClientHead::Account, TClientHead::AccountLen, acct);
  if (resultCode != 0) h.PutNumber(TClientHead::Count, TClientHead::CountLen, resultCode);
  return ClientReply(h, resultCode, errorText, answer, count);
}

}  // namespace kelv
