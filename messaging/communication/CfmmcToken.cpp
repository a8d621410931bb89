// The answer to the monitoring-centre query password: the upper system sends
// the company, the key number and the company's key (scrambled); the centre's
// library turns them and the customer's account into the token the customer
// shows the centre.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "messaging/Cl_crypt32.h"
#include "messaging/communication/AnswerText.h"
#include "messaging/communication/Formatters.h"
#include "messaging/communication/SendPrepare.h"
#include "platform/CfmmcEncrypt.h"

namespace kelv {

namespace {

constexpr std::size_t kCompanyBytes = 9;
constexpr std::size_t kKeyBytes = 20;
constexpr std::size_t kAccountBytes = 15;

// A fixed buffer that holds the first N bytes of a text and a NUL behind
// them, as the library reads its arguments; wiped when it goes.
template <std::size_t N>
struct TCBuffer {
  explicit TCBuffer(std::string_view Text) {
    if (!Text.empty()) std::memcpy(Bytes, Text.data(), std::min(Text.size(), N));
  }
  ~TCBuffer() { OPENSSL_cleanse(Bytes, sizeof Bytes); }
  TCBuffer(const TCBuffer&) = delete;
  TCBuffer& operator=(const TCBuffer&) = delete;
  std::string_view View() const { return std::string_view(Bytes, strnlen(Bytes, sizeof Bytes)); }
  char Bytes[N + 1] = {};
};

// The plain key, wiped on every way out.
struct TPlainKey {
  TPlainKey() = default;
  ~TPlainKey() { OPENSSL_cleanse(Text.data(), Text.size()); }
  TPlainKey(const TPlainKey&) = delete;
  TPlainKey& operator=(const TPlainKey&) = delete;
  std::string Text;
};

}  // namespace

void CfmmcToken(TSendPrepare& p, std::string& t) {
  const std::string_view companyId = Text(p, "company_id");
  if (companyId.empty()) return;
  const std::string scrambledKey = Trimmed(Text(p, "cfmmc_key"));
  if (scrambledKey.empty()) return;
  // key_id as the unsigned value it is, shifted right by two.
  const int32_t keyNo = static_cast<int32_t>(static_cast<uint32_t>(Column(p, "key_id").AsInteger()) >> 2);

  const TCBuffer<kCompanyBytes> company(companyId);
  // A key that does not unscramble gives no token: the scrambler's fallback
  // text is no one's key, and a token made from it would be a wrong one
  // handed out as right.
  TPlainKey plain;
  if (!TryUnscramblePassword(scrambledKey, plain.Text)) return;
  const TCBuffer<kKeyBytes> key(plain.Text);
  if (key.View().empty()) return;
  const TCBuffer<kAccountBytes> account(p.Account);
  TCBuffer<cfmmc::kTokenSize> token{std::string_view()};  // all zeros

  if (cfmmc::CFMMCEncrypt(keyNo, key.Bytes, account.Bytes, company.Bytes, token.Bytes, cfmmc::kTokenSize) !=
      cfmmc::kOk)
    return;
  AddField(t, company.View());
  AddField(t, std::to_string(keyNo));
  AddField(t, Trimmed(token.View()));
}

}  // namespace kelv
