#pragma once
// Our own registry under the current user: a tree of keys, each with named
// values (text, expandable text, 32-bit integer, binary) and subkeys, kept in
// one file in the user's configuration folder. It stands where the Windows
// registry under HKEY_CURRENT_USER stood for the older upper-link settings.
//
// Key paths use "\" between names ("Corvatel\Tessaline10\Vantrelle1"), always
// counted from the root; a leading "\" is allowed. Key and value names compare
// without regard to ASCII letter case, as Windows does (the second byte of a
// GBK character is never folded). Subkeys and values are listed in the order of
// their case-folded names, so a listing is the same on every run.
//
// Failures: a read of a missing value or of a value of another type throws
// RegistryError; so does any failure to read or write the store (a damaged or
// oversized file included: it is never overwritten). OpenKey and DeleteKey
// answer false when the key is not there or the path is not a valid key path.
//
// Every call takes one process-wide lock, so accessors may be used from any
// thread; each call reads the file anew and each change replaces the whole file
// atomically (temporary file, then rename), owner-only.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelv {

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RegType { String, ExpandString, Integer, Binary };

// Folder of the store: KELVANOR_REGISTRY_DIR when set, else
// $XDG_CONFIG_HOME/kelvanor (when absolute), else ~/.config/kelvanor.
std::string RegistryDefaultRoot();

// Name of the store file inside the root folder.
inline constexpr const char* kRegistryFileName = "registry.dat";

// Limits: anything beyond them is refused (writes) or makes the file count as
// damaged (reads).
inline constexpr size_t kRegistryMaxFileSize = 16u << 20;
inline constexpr size_t kRegistryMaxNameLen = 255;
inline constexpr size_t kRegistryMaxValueNameLen = 16383;
inline constexpr size_t kRegistryMaxDataLen = 1u << 20;
inline constexpr size_t kRegistryMaxDepth = 512;

// One accessor, like the class library's registry object: it opens one key at
// a time and reads or writes the values of that key.
class Registry {
 public:
  // rootDir empty: RegistryDefaultRoot() at the time of construction.
  explicit Registry(std::string rootDir = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& RootDir() const { return root_; }
  std::string StoreFile() const;

  // Opens the key at path; with create, makes it and any missing parent. False
  // when it does not exist (without create) or the path is invalid.
  bool OpenKey(const std::string& path, bool create);
  void CloseKey();
  bool HasCurrentKey() const;
  std::string CurrentPath() const;

  bool KeyExists(const std::string& path);
  // Deletes the key with its values and all its subkeys. False when it does not
  // exist or the path is invalid or names the root. When the deleted key holds
  // the open key, the open key is closed.
  bool DeleteKey(const std::string& path);

  // Subkey names of the open key (or of path), in the stable order; throws
  // when no key is open or path names no key.
  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetKeyNames(const std::string& path);
  std::vector<std::string> GetValueNames();

  // Values of the open key. Reads throw RegistryError when no key is open,
  // the value is missing or it has another type.
  bool ValueExists(const std::string& name);
  RegType GetDataType(const std::string& name);
  // Bytes of the value's data as Windows counts them (texts with their
  // ending NUL, integers 4); -1 when the value is missing.
  int64_t GetDataSize(const std::string& name);
  int32_t ReadInteger(const std::string& name);
  // A text or expandable-text value, without expansion.
  std::string ReadString(const std::string& name);
  std::string ReadBinaryData(const std::string& name);

  void WriteInteger(const std::string& name, int32_t value);
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteBinaryData(const std::string& name, const std::string& data);
  bool DeleteValue(const std::string& name);

 private:
  std::string root_;
  std::vector<std::string> current_;  // components of the open key
  bool open_ = false;
};

}  // namespace kelv
