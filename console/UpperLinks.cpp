/*
 * Reads, writes, clears and tests the main and the backup upper link in a configuration file's
 * parameter section. The two links share one set of keys, told apart by a prefix that is empty for
 * the main link and "B" for the backup. Each function opens its own TRCXVParam on the file and
 * keeps nothing between calls, so a list shown earlier must be read again after a change.
 */
#include "console/UpperLinks.h"

#include <exception>

#include "messaging/Comm32CDll.h"
#include "messaging/NewFunction.h"
#include "platform/Gbk.h"
#include "platform/IniFile.h"
#include "service/Config/uRCXVParam.h"

namespace kelv {

const std::string& MainLinkText() { return Gbk("主连接"); }
const std::string& BackupLinkText() { return Gbk("备用连接"); }

std::string LinkPrefixOf(const std::string& caption) { return caption == MainLinkText() ? "" : "B"; }

std::vector<TUpperLinkRow> ReadUpperLinks(const std::string& file) {
  TRCXVParam p(file);
  p.Load();
  std::vector<TUpperLinkRow> rows;
  // The port alone does not make a row, so a link whose name and address were emptied disappears
  // from the list.
  if (!p.GetName().empty() || !p.GetAddress().empty())
    rows.push_back({MainLinkText(), p.GetName(), "TCP", p.GetAddress(), std::to_string(p.GetPort())});
  if (!p.GetBName().empty() || !p.GetBAddress().empty())
    rows.push_back({BackupLinkText(), p.GetBName(), "TCP", p.GetBAddress(), std::to_string(p.GetBPort())});
  return rows;
}

TUpperLinkAdd PlanUpperLinkAdd(const std::vector<TUpperLinkRow>& rows) {
  if (rows.size() >= 2) return {Gbk("上级连接仅支持配置一个主连接和一个备用连接！"), "", ""};
  // The main link comes first: if only the backup exists, the front row is not the main one and
  // the main link is offered again. With only the main link there, the backup is next.
  if (rows.empty() || rows.front().Type != MainLinkText()) return {"", MainLinkText(), ""};
  return {"", BackupLinkText(), "B"};
}

bool WriteUpperLink(const std::string& file, const std::string& prefix, const std::string& name,
                    const std::string& address, const std::string& portText, std::string* error) {
  TRCXVParam p(file);
  int32_t port = kXVParamDefaultPort;
  // The default is set again because the parser may have changed port before failing.
  if (!ParseIniInteger(TrimText(portText), port)) port = kXVParamDefaultPort;
  // The writes stop at the first failure, so keys written before it keep their new values.
  const bool ok = p.WriteString(kXVParamSection, prefix + "Name", name) &&
                  p.WriteString(kXVParamSection, prefix + "Address", address) &&
                  p.WriteInteger(kXVParamSection, prefix + "Port", port);
  if (!ok && error) *error = p.LastError();
  return ok;
}

bool ClearUpperLink(const std::string& file, const std::string& prefix, std::string* error) {
  TRCXVParam p(file);
  const bool ok = p.ClearLink(prefix);
  if (!ok && error) *error = p.LastError();
  return ok;
}

const std::vector<std::string>& ProtocolEntries() {
  static const std::vector<std::string> entries{"1 TCP", "2 SPX"};
  return entries;
}

// Compares the number with the text before the space: 2 matches "2 SPX" and gives index 1, while 3
// matches nothing and gives -1.
int ProtocolEntryOf(uint16_t protocol) { return IndexOfField(ProtocolEntries(), 0, ' ', std::to_string(protocol)); }

TUpperLinkValues ReadUpperLinkParams(const std::string& file, const std::string& caption) {
  TRCXVParam p(file);
  p.Load();
  TUpperLinkValues out;
  if (caption == MainLinkText()) {
    out = {p.Protocol, p.GetName(), p.GetAddress(), p.GetPort(), p.KeyCipher};
  } else {
    out = {p.BProtocol, p.GetBName(), p.GetBAddress(), p.GetBPort(), p.BKeyCipher};
  }
  return out;
}

TLinkTestResult TestUpperLink(const std::string& caption, const TUpperLinkValues& params,
                              std::function<bool(const std::string&)> askOnTimeout, ISyncLinkLibrary* library) {
  TLinkTestResult r;
  try {
    // Made inside the try block, so that errors from creating the client are reported too and it
    // is destroyed before the result is returned.
    TCommClient client(library);
    client.OperatorPrompt = std::move(askOnTimeout);
    client.SetParams(params.Protocol, params.Address, params.Port, params.Cipher, nullptr, 0);
    client.Open();
    if (client.GetConnected()) {
      r.ok = true;
      r.message = caption + Gbk(" 连接成功。");
    }
  } catch (const std::exception& e) {
    r.ok = false;
    r.message = Gbk("连接出错：") + e.what();
  }
  return r;
}

}  // namespace kelv
