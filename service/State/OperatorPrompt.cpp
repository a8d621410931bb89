/*
 * Answers prompts at once with a preset Yes or No, never waiting.
 */
#include "service/State/OperatorPrompt.h"

#include <cstdlib>
#include <cstring>

#include "platform/Gbk.h"

namespace kelv {

AutoAnswerPrompt::AutoAnswerPrompt(bool answer, LineWriter writer)
    : answer_(answer), writer_(std::move(writer)) {}

bool AutoAnswerPrompt::Ask(const std::string& text, PromptKind) {
  // Calling an empty std::function would throw, hence the test.
  if (writer_) writer_(Gbk("自动回答：") + text + (answer_ ? Gbk("（是）") : Gbk("（否）")));
  return answer_;
}

bool UnattendedAnswer() {
  const char* v = std::getenv("KELVANOR_PROMPT_ANSWER");
  // The match is exact: "No" or "false" still yields true.
  return !(v && (std::strcmp(v, "no") == 0 || std::strcmp(v, "NO") == 0 || std::strcmp(v, "0") == 0));
}

}  // namespace kelv
