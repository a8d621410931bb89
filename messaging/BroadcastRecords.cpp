/*
 * Turns broadcast text into letter pairs and back, and rewrites the status code in field 20 of a
 * report record. Unscrambling first packs the pairs into bytes and then deciphers them; scrambling
 * enciphers first and then spells each byte as a pair.
 */
#include "messaging/BroadcastRecords.h"

#include "messaging/Cl_crypt32.h"
#include "messaging/NewFunction.h"
#include "platform/Deployment.h"

namespace kelv {

namespace {

// The letter pairs as the enciphered bytes: only the low 8 bits of each
// pair's value count, so pairs past "JV" wrap round.
std::string PairsToBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  // An odd last letter has no partner and is dropped.
  for (size_t i = 0; 2 * i + 1 < s.size(); ++i) {
    const int first = static_cast<unsigned char>(s[2 * i]) - 65;
    const int second = static_cast<unsigned char>(s[2 * i + 1]) - 65;
    // "JV" is 9 * 26 + 21 = 255, while "JW" is 256 and wraps to 0.
    out.push_back(static_cast<char>(static_cast<uint32_t>(first * 26 + second) & 0xFFu));
  }
  return out;
}

// One field 20 code to its new code; "" for a code outside the table.
const char* NewStatusCode(char c) {
  switch (c) {
    // Two old codes share "3", so the conversion cannot be undone.
    case '1':
    case '2': return "3";
    case '3': return "5";
    case '4': return "6";
    case '5': return "0";
    case '6': return "1";
    case '7': return "C";
    case 'A': return "2";
    case 'B': return "7";
    case 'C': return "8";
    case 'E': return "D";
    case 'F': return "9";
    case 'G': return "G";
    default: return "";
  }
}

}  // namespace

std::string UnscrambleBroadcast(std::string_view S, uint32_t startKey, uint32_t multiplier, uint32_t addend) {
  return UnscrambleBytes(PairsToBytes(S), startKey, multiplier, addend);
}

std::string UnscrambleBroadcast(std::string_view S) {
  const auto d = CurrentDeployment();
  // Without a deployment there are no keys, and the result is empty.
  if (!d) return {};
  return UnscrambleBroadcast(S, d->broadcastStartKey, d->broadcastMultiplier, d->broadcastAddend);
}

std::string ScrambleBroadcast(std::string_view plain, uint32_t startKey, uint32_t multiplier, uint32_t addend) {
  const std::string e = ScrambleBytes(std::string(plain), startKey, multiplier, addend);
  std::string out;
  out.reserve(e.size() * 2);
  for (unsigned char c : e) {
    out.push_back(static_cast<char>('A' + c / 26));
    out.push_back(static_cast<char>('A' + c % 26));
  }
  return out;
}

std::string ConvertReportStatus(std::string_view Rec) {
  if (TrimBlanks(Rec).empty()) return {};
  try {
    const std::string f = GetField(Rec, 20, ',');
    if (f.empty()) return {};
    // Only the field's first character selects the new code; an unlisted one such as 'D' passes an
    // empty value to SetField.
    std::string t = SetField(Rec, NewStatusCode(f[0]), 20, ',');
    // The last character goes whatever it is; the check matters because pop_back on an empty
    // string is undefined.
    if (!t.empty()) t.pop_back();
    return t;
  } catch (...) {
    return {};
  }
}

}  // namespace kelv
