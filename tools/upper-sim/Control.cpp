/*
 * Turns one line of text into a change of the sync or async side's behaviour. Apply splits the
 * line into words, picks the command by the first word and the word count, then sets a flag, calls
 * the async side or hands the words to the sync side. The flags sit in structures held by
 * reference, so whoever shares them sees the change.
 */
#include "Control.h"

#include <sstream>
#include <vector>

namespace kelv::uppersim {

std::string Control::Apply(const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string word;
  while (in >> word && w.size() < 5) w.push_back(word);
  if (w.empty()) return "empty command";
  if (w[0] == "quit" && w.size() == 1) {
    *quit = true;
    return std::string();
  }
  if (w[0] == "drop" && w.size() == 1) {
    async_.DropAll();
    return std::string();
  }
  if (w[0] == "late-ms" && w.size() == 2) {
    // At most seven digits keep the value within int, so std::stoi cannot throw; "-5" is refused
    // for its sign.
    if (w[1].empty() || w[1].size() > 7 || w[1].find_first_not_of("0123456789") != std::string::npos)
      return "late-ms N";
    asyncFaults_.lateMs = std::stoi(w[1]);
    return std::string();
  }
  if (w[0] == "sync" && w.size() >= 2)
    return sync_.Command(w[1], w.size() > 2 ? w[2] : std::string(), w.size() > 3 ? w[3] : std::string());
  if (w[0] != "fault" || w.size() != 3 || (w[2] != "on" && w[2] != "off"))
    return "unknown command";
  const bool on = w[2] == "on";
  const std::string& name = w[1];
  if (name == "refuse-login") async_.SetRefuseLogin(on);
  else if (name == "late") asyncFaults_.late = on;
  else if (name == "foreign-id") asyncFaults_.foreignId = on;
  else if (name == "unknown-func") asyncFaults_.unknownFunc = on;
  else if (name == "drop") asyncFaults_.drop = on;
  else if (name == "unknown-empty") content_.unknownEmpty = on;
  else if (name == "malformed") content_.malformed = on;
  else if (name == "zero-rows") content_.zeroRows = on;
  else if (name == "refuse-connect") {
    std::string error;
    // Unlike the plain flags above, this switch can fail, and the caller then gets the reason.
    if (!async_.SetRefuseConnect(on, &error)) return "cannot listen again: " + error;
  } else {
    return "unknown fault " + name;
  }
  return std::string();
}

}  // namespace kelv::uppersim
