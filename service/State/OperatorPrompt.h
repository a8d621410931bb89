#pragma once
// A question to the operator that waits for Yes or No. The service asks
// through this interface only, so that a program with nobody at the screen
// (offscreen, under test) gets its answer from a setting instead of waiting
// on a dialog that no one will ever see.

#include <functional>
#include <string>

namespace kelv {

enum class PromptKind { Confirmation, Warning, Error, Information };

class OperatorPrompt {
 public:
  virtual ~OperatorPrompt() = default;
  // Text is GBK. True for Yes. Called on the window thread.
  virtual bool Ask(const std::string& text, PromptKind kind) = 0;
};

// Answers every question the same way and reports each question and its
// answer through the given line writer (GBK), so the log shows what was
// decided in the operator's place.
class AutoAnswerPrompt : public OperatorPrompt {
 public:
  using LineWriter = std::function<void(const std::string& gbkLine)>;
  AutoAnswerPrompt(bool answer, LineWriter writer);
  bool Ask(const std::string& text, PromptKind kind) override;
  void SetAnswer(bool answer) { answer_ = answer; }

 private:
  bool answer_;
  LineWriter writer_;
};

// The answer of an unattended program: KELVANOR_PROMPT_ANSWER=no gives No,
// anything else (or nothing) gives Yes, carrying out the command that asked.
bool UnattendedAnswer();

}  // namespace kelv
