#pragma once
// The main and backup upper links of a configuration file's [XVParam] as the
// settings dialog's group shows and edits them. Every change is written to
// the file at once. Texts GBK.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QObject;

namespace kelv {

class ISyncLinkLibrary;

// "主连接" (keys Name, Address, Port) and "备用连接" (BName, BAddress, BPort).
const std::string& MainLinkText();
const std::string& BackupLinkText();
// The key prefix that goes with a row's caption: "" for the main link, "B"
// for anything else.
std::string LinkPrefixOf(const std::string& caption);

struct TUpperLinkRow {
  std::string Type, Name, Protocol, Address, Port;
  bool operator==(const TUpperLinkRow&) const = default;
};

// The rows of the list: main, then backup, each when it has a name or an
// address (a link without a name is still there to be edited or deleted).
std::vector<TUpperLinkRow> ReadUpperLinks(const std::string& file);

// What "增加" does with the rows shown: refused with a message when both
// links exist, else the type and prefix of the link to make.
struct TUpperLinkAdd {
  std::string refusal;  // GBK; empty: go on
  std::string type, prefix;
};
TUpperLinkAdd PlanUpperLinkAdd(const std::vector<TUpperLinkRow>& rows);

// Writes one link's name, address and port (a port text that is no number
// is written as 8008). False with the reason when a write fails.
bool WriteUpperLink(const std::string& file, const std::string& prefix, const std::string& name,
                    const std::string& address, const std::string& portText, std::string* error);
// Empties one link (name, address, port 0).
bool ClearUpperLink(const std::string& file, const std::string& prefix, std::string* error);

// The protocol entries of the link dialog and the one a stored protocol
// number selects (-1: none).
const std::vector<std::string>& ProtocolEntries();
int ProtocolEntryOf(uint16_t protocol);

// The stored values of the link a caption names, for the connection test.
struct TUpperLinkValues {
  uint16_t Protocol = 1;
  std::string Name, Address;
  uint16_t Port = 0;
  int32_t Cipher = 0;
};
TUpperLinkValues ReadUpperLinkParams(const std::string& file, const std::string& caption);

// Connects and registers with the link, then lets it go. The result is the
// box to show: information caption + " 连接成功。", or error "连接出错：" and
// the reason. askOnTimeout is asked "等待接收超时，是否继续等待？" when the
// answer is late. Blocks: run it off the window thread.
struct TLinkTestResult {
  bool ok = false;
  std::string message;  // GBK
};
TLinkTestResult TestUpperLink(const std::string& caption, const TUpperLinkValues& params,
                              std::function<bool(const std::string&)> askOnTimeout,
                              ISyncLinkLibrary* library = nullptr);

}  // namespace kelv
