#pragma once
// The system's reason for a failed file or socket call, as the operator reads
// it: in Chinese, GBK like every text the window shows, and always with its
// number, so a reason without a Chinese text here can still be looked up.

#include <string>

namespace kelv {

// For example "权限不够（错误号13）"; "系统错误（错误号N）" for others.
std::string ErrnoText(int err);

}  // namespace kelv
