// The reasons the window shows for failed system calls: Chinese, in the
// window's code page, and with the number that looks them up.
#include "platform/ErrnoText.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Gbk.h"

namespace kelv {
namespace {

TEST(ErrnoText, ChineseWithTheNumber) {
  struct Case {
    int err;
    const char* text;  // UTF-8
  } cases[] = {
      {EPERM, "操作不允许（错误号1）"},
      {ENOENT, "没有那个文件或目录（错误号2）"},
      {EACCES, "权限不够（错误号13）"},
      {ENOSPC, "设备上没有空间（错误号28）"},
      {EADDRINUSE, "地址已在使用（错误号98）"},
      {0, "系统错误（错误号0）"},
      {-5, "系统错误（错误号-5）"},
      {4095, "系统错误（错误号4095）"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), Gbk(c.text)) << c.err;
}

}  // namespace
}  // namespace kelv
