/*
 * Checks which file descriptors are held back near the process limit, first as arithmetic on plain
 * numbers, then against a soft limit lowered to 256 and restored afterwards.
 */
#include "platform/ProcessLimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kelv {
namespace {

// Whole-number division by four, capped: 3 gives 0, 255 gives 63, 256 and 4096 give 64.
TEST(DescriptorHeadroom, AQuarterOfTheLimitAtMost64) {
  struct Case {
    uint64_t limit;
    uint64_t kept;
  } cases[] = {{0, 0}, {3, 0}, {4, 1}, {255, 63}, {256, 64}, {257, 64}, {4096, 64}, {1048576, 64}};
  for (const Case& c : cases) EXPECT_EQ(DescriptorHeadroom(c.limit), c.kept) << c.limit;
}

// The soft limit lowered for one test, and given back after it.
class LoweredLimit {
 public:
  explicit LoweredLimit(rlim_t soft) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0 && soft <= saved_.rlim_max;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(DescriptorHeadroom, TheLastDescriptorsUnderTheLimitInForceAreKept) {
  LoweredLimit limit(256);
  ASSERT_TRUE(limit.Ok());
  ASSERT_EQ(DescriptorLimit(), 256u);
  // At 256 the headroom is 64, so it starts at 256 - 64 = 192; numbers past the limit count as
  // inside it, -1 does not.
  struct Case {
    int fd;
    bool kept;
  } cases[] = {{-1, false}, {0, false}, {191, false}, {192, true}, {255, true}, {4000, true}};
  for (const Case& c : cases) EXPECT_EQ(InDescriptorHeadroom(c.fd), c.kept) << c.fd;
}

}  // namespace
}  // namespace kelv
