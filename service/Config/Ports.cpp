/*
 * Checks port texts from the settings and gives the message for the first one that is not a number
 * in its range.
 */
#include "service/Config/Ports.h"

#include "platform/Gbk.h"

namespace kelv {

bool PortOfText(std::string_view text, uint32_t low, uint32_t high, uint16_t& port) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Testing after each digit keeps v from overflowing: with high at 65535, the next step reaches
    // 655359 at most. "70000" fails at its last digit, while "0080" gives 80.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Past the range already: more digits cannot bring it back.
    if (v > high) return false;
  }
  if (v < low) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

std::string ConfiguredPortError(const TConfigSettings& settings,
                                const std::vector<const TListenerConfig*>& listeners) {
  uint16_t port = 0;
  if (!PortOfField(settings.BroadcastPort, settings.BroadcastPortRead, 1, 65535, port))
    return Gbk("接收广播端口输入非法：") + settings.BroadcastPortRead;
  for (const TListenerConfig* l : listeners) {
    if (l == nullptr) continue;
    if (!PortOfField(l->ListenPort, l->ListenPortRead, 1, 65535, port))
      return Gbk("本地侦听端口输入非法：") + l->ListenPortRead;
    // The send port matters only to a listener with its own sender; otherwise its text is not
    // checked.
    if (l->OwnSender && !PortOfField(l->SendPort, l->SendPortRead, 1000, 65535, port))
      return Gbk("发送广播端口输入非法，必须是1000～65535之间的数字！");
  }
  return {};
}

}  // namespace kelv
