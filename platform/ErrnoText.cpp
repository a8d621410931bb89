#include "platform/ErrnoText.h"

#include <cerrno>
#include <string_view>

#include "platform/Gbk.h"

namespace kelv {
namespace {

// The reasons an operator meets with files, folders and sockets; the C
// library's own texts follow the user's locale and code page, which are not
// the window's.
std::string_view ReasonOf(int err) {
  switch (err) {
    case EPERM: return "操作不允许";
    case ENOENT: return "没有那个文件或目录";
    case EIO: return "输入/输出错误";
    case EBADF: return "错误的文件描述符";
    case EAGAIN: return "资源暂时不可用";
    case ENOMEM: return "无法分配内存";
    case EACCES: return "权限不够";
    case EBUSY: return "设备或资源忙";
    case EEXIST: return "文件已存在";
    case EXDEV: return "无效的跨设备链接";
    case ENOTDIR: return "不是目录";
    case EISDIR: return "是一个目录";
    case EINVAL: return "无效的参数";
    case ENFILE: return "系统中打开的文件过多";
    case EMFILE: return "打开的文件过多";
    case EFBIG: return "文件过大";
    case ENOSPC: return "设备上没有空间";
    case EROFS: return "只读文件系统";
    case ENAMETOOLONG: return "文件名过长";
    case ENOTEMPTY: return "目录非空";
    case ELOOP: return "符号链接的层数过多";
    case EDQUOT: return "超出磁盘限额";
    case EADDRINUSE: return "地址已在使用";
    case EADDRNOTAVAIL: return "无法指定被请求的地址";
    case ENETUNREACH: return "网络不可达";
    case ECONNABORTED: return "软件导致的连接中断";
    case ECONNRESET: return "连接被对方重置";
    case ETIMEDOUT: return "连接超时";
    case ECONNREFUSED: return "拒绝连接";
    case EHOSTUNREACH: return "没有到主机的路由";
    default: return "系统错误";
  }
}

}  // namespace

std::string ErrnoText(int err) {
  return Gbk(ReasonOf(err)) + Gbk("（错误号") + std::to_string(err) + Gbk("）");
}

}  // namespace kelv
