// Requests the gateway answers itself, at once.
#include <algorithm>
#include <string>

#include "messaging/NewFunction.h"
#include "platform/FileVersion.h"
#include "platform/Gbk.h"
#include "service/Intake/BodyCipher.h"
#include "service/Intake/ClientSocket.h"
#include "service/Intake/Intake.h"
#include "service/Downloads/ServiceDownloads.h"
#include "service/State/ServiceState.h"

namespace kelv {

bool TIntake::IsLocalAnswer(const std::string& funcId) const {
  if (funcId == "5308" || funcId == "5404" || funcId == "5999" || funcId == "9001" || funcId == "9002")
    return true;
  // The download service takes 9003 from here once the first start made it;
  // before that the intake's own steps get it.
  if (funcId == "9003") return state_.Downloads != nullptr;
  const auto& ids = state_.EmptyAnswerIds;
  return std::find(ids.begin(), ids.end(), funcId) != ids.end();
}

TIntake::Step TIntake::LocalAnswer(TClientConn& conn, TClientHead head, int32_t msgLen,
                                   const std::string& funcId, const std::string& rawBody) {
  const char cipher = head[TClientHead::Cipher];
  TDownloads* downloads = state_.Downloads ? &state_.Downloads->Downloads : nullptr;
  if (funcId == "9003") {
    // Answered by the blocks the send timer sends, nothing now.
    RemoveFromBuffer(conn, msgLen);
    downloads->AddDownloadJob(conn.ConnId, FixedText(conn.ListenPort), head, CipherBody(cipher, rawBody, false));
    return Step::Next;
  }
  const std::string body = CipherBody(cipher, rawBody, false);
  head[TClientHead::Status] = '0';

  std::string answer;
  if (funcId == "5308") {
    answer = Settings.CodeTemplates;
  } else if (funcId == "5999") {
    answer = GetField(body, 0, '|') + "|" + std::to_string(state_.ClientCount) + "|" +
             std::to_string(Settings.MaxClientCount) + "|";
  } else if (funcId == "9001") {
    // Read anew every time: the operator may replace the file while the
    // service runs. A file without a version answers the empty text.
    std::string version;
    FileVersionOf(state_.AppDir + "/Download/Brevandil.exe", version);
    state_.ClientExeVersion = version;
    answer = version;
  } else if (funcId == "9002") {
    if (downloads ? downloads->DownloadAllowedNow() : steps_->DownloadAllowedNow()) {
      answer = downloads ? downloads->ListDownloadFiles() : steps_->ListDownloadFiles();
    } else {
      head[TClientHead::Status] = '1';
      head.PutMessage(Gbk("此时间段不允许下载"));
    }
  }
  // 5404 and the empty-answer ids answer the empty text.

  if (answer.size() > static_cast<size_t>(kBodySize)) answer.resize(static_cast<size_t>(kBodySize));
  answer = CipherBody(cipher, answer, true);

  RemoveFromBuffer(conn, msgLen);
  head.Put(TClientHead::Length, TClientHead::LengthLen,
           PadLeftWith(std::to_string(answer.size()), " ", static_cast<int32_t>(TClientHead::LengthLen)));
  head.Put(TClientHead::Count, TClientHead::CountLen, "    1");
  if (conn.ClientSocket != nullptr) conn.ClientSocket->Send(std::string(head.View()) + answer);
  return Step::Next;
}

}  // namespace kelv
