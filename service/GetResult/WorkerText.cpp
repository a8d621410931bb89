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
#include "service/Answers/RequestErrorLine.h"
#include "service/GetResult/GetResult.h"

namespace kelv {

namespace {

constexpr int kHeadCompressed = 5;
constexpr int kHeadReplyFlag = 6;
constexpr int kHeadAccount = 7;
constexpr int kHeadMoreData = 16;
constexpr int kHeadCipher = 19;
constexpr int kHeadFuncId = 21;
constexpr int kHeadStatus = 25;
constexpr int kHeadLength = 26;
constexpr int kHeadCount = 31;
constexpr int kHeadMessage = 36;
constexpr int kMessageErrorBytes = 31;

void Put(std::array<char, kClientHeadSize>& head, int at, std::string_view text) {
  std::memcpy(head.data() + at, text.data(), text.size());
}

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

std::string TrimText(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool IsWorkerFuncId(const std::array<char, kClientHeadSize>& head) {
  const std::string_view id(head.data() + kHeadFuncId, 4);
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

std::string BuildWorkerReply(const std::array<char, kClientHeadSize>& head, int32_t resultCode,
                             int32_t count, int32_t account, const std::string& errorText,
                             const std::string& answer) {
  std::array<char, kClientHeadSize> h = head;
  h[kHeadCompressed] = '0';
  h[kHeadMoreData] = ' ';
  h[kHeadReplyFlag] = '0';
  std::string acct = std::to_string(account).substr(0, 8);
  acct.resize(8, ' ');
  Put(h, kHeadAccount, acct);

  std::string body;
  if (resultCode == 0 && !answer.empty()) {
    const std::string plain = answer.substr(0, kMaxAnswerSize);
    switch (h[kHeadCipher]) {
      case '1': DesCrypt(plain, ClientCipherKey(), body, true); break;
      case '2': body = QdesCryptStr(plain, 1); break;
      default: body = plain; break;
    }
  }
  if (resultCode == 0) {
    h[kHeadStatus] = '0';
    Put(h, kHeadLength, PadLeftTo(std::to_string(body.size()), 5, ' '));
    Put(h, kHeadCount, PadLeftTo(std::to_string(count), 5, ' '));
    const std::string& done = Gbk("处理成功");
    Put(h, kHeadMessage, done);
    h[kHeadMessage + done.size()] = '\0';
  } else {
    h[kHeadStatus] = '1';
    Put(h, kHeadLength, "    0");
    Put(h, kHeadCount, PadLeftTo(std::to_string(resultCode), 5, ' '));
    Put(h, kHeadMessage, std::string_view(errorText).substr(0, kMessageErrorBytes));
  }
  std::string reply(h.data(), h.size());
  reply += body;
  return reply;
}

}  // namespace kelv
