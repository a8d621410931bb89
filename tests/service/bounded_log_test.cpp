// The bounded rate of repeated log lines: the first event at once, then one
// line a span with the events held back since.
#include "service/Loop/BoundedLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelv {
namespace {

TEST(BoundedLog, OneLineASpanCarryingTheEventsHeldBack) {
  struct Step {
    enum { Note, Due } kind;
    int64_t at;
    int64_t events;  // Note only
    int64_t line;    // the count the line due now covers, 0 for none
  };
  const std::vector<Step> steps = {
      {Step::Note, 1000, 1, 1},   // the first is logged at once
      {Step::Note, 1001, 1, 0},   // held back within the span
      {Step::Note, 5000, 3, 0},
      {Step::Due, 10999, 0, 0},   // the span is not over yet
      {Step::Due, 11000, 0, 4},   // the held-back ones, with their number
      {Step::Due, 30000, 0, 0},   // nothing held: no line
      {Step::Note, 30001, 2, 2},  // a span has passed: at once again
      {Step::Note, 30002, 0, 0},  // no event, no line
  };
  TBoundedLog log(10000);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const int64_t got = s.kind == Step::Note ? log.Note(s.at, s.events) : log.Due(s.at);
    EXPECT_EQ(got, s.line) << "step " << i;
  }
  EXPECT_EQ(log.Total(), 7);
}

}  // namespace
}  // namespace kelv
