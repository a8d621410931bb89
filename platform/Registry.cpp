/*
 * Keeps a tree of named keys and typed values in one text file and gives callers an accessor that
 * works on one open key. A public call that needs the store locks StoreMutex, has LoadTree read
 * and parse the file into Node objects, and walks to its key by case-folded names. A change edits
 * that tree in memory, and SaveTree then writes the whole tree back through Serialize. The
 * accessor remembers its open key as a list of names, not as a pointer, because the tree lives
 * just for the length of a call. OpenKey must succeed before values can be read or written.
 */
#include "platform/Registry.h"

#include "platform/HexText.h"
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace kelv {
namespace {

// The file, line by line (LF):
//   KELVREG 1
//   K =<path>                 a key; the value lines below belong to it
//   S =<name> =<text>         text
//   E =<name> =<text>         expandable text
//   D =<name> =<decimal>      32-bit integer, unsigned decimal
//   B =<name> =<hex>          binary
// Names and texts are escaped: bytes up to the blank, DEL, "%" and "\" become
// %XX, so that a line never holds a separator of ours. Path names are escaped
// one by one and joined by "\". The "=" in front of every field lets an empty
// name or text be seen.
constexpr std::string_view kHeader = "KELVREG 1";

// Built on first use, so it is ready even for an accessor used during static initialisation. The
// mutex is not recursive: helpers such as Put and OpenNode run with it already held and must not
// take it again.
std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

// ASCII case folding that leaves the second byte of a GBK character alone.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // A lead byte takes the next byte with it. In the pair C4 41 the 0x41 is half of a character,
    // not the letter A; lowering it to 0x61 would make two different names equal.
    if (c >= 0x81 && c <= 0xFE) {
      ++i;
      continue;
    }
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// For Integer the content is in number and data stays empty; the other three types use data and
// leave number at 0.
struct Value {
  std::string name;
  RegType type = RegType::String;
  std::string data;  // texts and binary data
  uint32_t number = 0;
};

// The maps are keyed by Fold(name), which makes lookups ignore ASCII case, rules out two entries
// that differ just in case, and fixes the order of listings. The spelling to show stays in name. A
// node owns its children, so erasing one frees the whole branch below it.
struct Node {
  std::string name;
  std::map<std::string, Value> values;                  // by folded name
  std::map<std::string, std::unique_ptr<Node>> children;  // by folded name
};

// The pointer returned belongs to the tree and must not outlive it.
Node* Child(Node* n, const std::string& name) {
  auto it = n->children.find(Fold(name));
  return it == n->children.end() ? nullptr : it->second.get();
}

// When the folded name is already there, the existing node comes back with its first spelling:
// adding "ABC" after "Abc" returns the node named "Abc".
Node* AddChild(Node* n, const std::string& name) {
  auto& slot = n->children[Fold(name)];
  if (!slot) {
    slot = std::make_unique<Node>();
    slot->name = name;
  }
  return slot.get();
}

// Applied both to paths from callers and to names decoded from the file, so the two agree on what
// a key may be called. Length is counted in bytes. A name holding "\" would fall apart into two
// names at the next split.
bool ValidKeyName(std::string_view s) {
  return !s.empty() && s.size() <= kRegistryMaxNameLen && s.find('\\') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Splits a key path; false when a name is empty, too long or the path too deep.
bool SplitPath(std::string_view path, std::vector<std::string>* out) {
  // An empty path or a lone "\" gives an empty list and true, which stands for the root. "\a\b"
  // and "a\b" both give a, b; "a\" fails because the part after the last separator is empty. On
  // false the list may be partly filled.
  out->clear();
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t p = path.find('\\', start);
    std::string_view part = path.substr(start, p == std::string_view::npos ? path.size() - start : p - start);
    if (!ValidKeyName(part)) return false;
    out->emplace_back(part);
    if (out->size() > kRegistryMaxDepth) return false;
    if (p == std::string_view::npos) return true;
    start = p + 1;
  }
}

// The reverse of SplitPath for a list it accepted; the empty list gives an empty text.
std::string JoinPath(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '\\';
    s += parts[i];
  }
  return s;
}

// --- file format -----------------------------------------------------------

bool NeedsEscape(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '%' || c == '\\'; }

// Bytes of 0x80 and above pass unchanged. As an example, "a b%" becomes "a%20b%25".
void Escape(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += static_cast<char>(c);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict reverse of Escape: it fails on a broken code instead of passing it through. Digits in
// lower case are accepted too.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text. With i at 0, "%41" has size 3 and passes, while "%4"
      // has size 2 and fails.
      if (i + 2 >= s.size()) return false;
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h < 0 || l < 0) return false;
      *out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (NeedsEscape(c)) {
      // Escape would have coded this byte, so finding it raw means the line was not written by
      // Serialize. A CR left at the end of a text line is caught here.
      return false;
    } else {
      *out += static_cast<char>(c);
    }
  }
  return true;
}

bool FromHex(std::string_view s, std::string* out) {
  // Two digits make one byte, so an odd count cannot be a whole value. Empty text is valid and
  // gives empty data.
  if (s.size() % 2) return false;
  out->clear();
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>(h * 16 + l);
  }
  return true;
}

// Fields of a line after its type letter: each starts with "=".
bool SplitFields(std::string_view rest, std::vector<std::string_view>* fields) {
  fields->clear();
  size_t start = 0;
  // "=a =" gives the fields "a" and "", while "=a  =b" fails, because the double blank produces a
  // part without its "=".
  for (;;) {
    size_t p = rest.find(' ', start);
    std::string_view f = rest.substr(start, p == std::string_view::npos ? rest.size() - start : p - start);
    if (f.empty() || f.front() != '=') return false;
    fields->push_back(f.substr(1));
    if (p == std::string_view::npos) return true;
    start = p + 1;
  }
}

// Writes a key before its subkeys, using path as a stack that is pushed and popped around each
// recursion. A key without values still gets its K line, otherwise it would vanish on the next
// load. The root is written as "K =" with an empty field, and the maps' order makes equal trees
// with equal spellings give equal text.
void Serialize(const Node& n, std::vector<std::string>* path, std::string* out) {
  *out += "K =";
  for (size_t i = 0; i < path->size(); ++i) {
    if (i) *out += '\\';
    Escape(out, (*path)[i]);
  }
  *out += '\n';
  for (const auto& [folded, v] : n.values) {
    switch (v.type) {
      case RegType::String: *out += "S ="; break;
      case RegType::ExpandString: *out += "E ="; break;
      case RegType::Integer: *out += "D ="; break;
      case RegType::Binary: *out += "B ="; break;
    }
    Escape(out, v.name);
    *out += " =";
    if (v.type == RegType::Integer)
      *out += std::to_string(v.number);
    else if (v.type == RegType::Binary)
      *out += HexText(v.data, THexCase::Lower);
    else
      Escape(out, v.data);
    *out += '\n';
  }
  for (const auto& [folded, child] : n.children) {
    path->push_back(child->name);
    Serialize(*child, path, out);
    path->pop_back();
  }
}

// Being noreturn, it lets Parse use plain one-line checks: code after a failed check is not
// reached.
[[noreturn]] void Damaged(size_t line, const char* why) {
  throw RegistryError("registry store is damaged at line " + std::to_string(line) + ": " + why);
}

// The first line that breaks the format throws, so a half-read tree never reaches a caller that
// could save it over the file. Value lines go to the key of the latest K line, held in current.
void Parse(std::string_view text, Node* root) {
  size_t lineNo = 0;
  Node* current = nullptr;
  std::vector<std::string_view> fields;
  std::vector<std::string> parts;
  std::string name, data;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // lineNo counts finished lines, so the open one is the next. Insisting on the final LF catches
    // a file cut off in the middle of a line, whose shortened value might otherwise look valid.
    if (nl == std::string_view::npos) Damaged(lineNo + 1, "last line not ended");
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kHeader) Damaged(lineNo, "unknown header");
      continue;
    }
    // Blank lines fail here too. The check also makes the substr(2) below valid, since the line
    // then has at least two characters.
    if (line.size() < 2 || line[1] != ' ') Damaged(lineNo, "bad line");
    char kind = line[0];
    if (!SplitFields(line.substr(2), &fields)) Damaged(lineNo, "bad fields");
    if (kind == 'K') {
      if (fields.size() != 1) Damaged(lineNo, "bad key line");
      // Each name is escaped on its own, so the raw field splits on "\".
      parts.clear();
      std::string_view raw = fields[0];
      if (!raw.empty()) {
        size_t start = 0;
        for (;;) {
          size_t p = raw.find('\\', start);
          std::string_view part = raw.substr(start, p == std::string_view::npos ? raw.size() - start : p - start);
          std::string n;
          if (!Unescape(part, &n) || !ValidKeyName(n)) Damaged(lineNo, "bad key name");
          parts.push_back(std::move(n));
          if (parts.size() > kRegistryMaxDepth) Damaged(lineNo, "too deep");
          if (p == std::string_view::npos) break;
          start = p + 1;
        }
      }
      // Walks down from the root for every K line and makes missing parents on the way, so a child
      // may stand in the file before its parent. A repeated K line returns to the same node.
      current = root;
      for (const auto& part : parts) current = AddChild(current, part);
      continue;
    }
    if (!current) Damaged(lineNo, "value before any key");
    if (fields.size() != 2) Damaged(lineNo, "bad value line");
    if (!Unescape(fields[0], &name) || name.size() > kRegistryMaxValueNameLen) Damaged(lineNo, "bad value name");
    Value v;
    v.name = name;
    switch (kind) {
      case 'S':
      case 'E':
        if (!Unescape(fields[1], &data)) Damaged(lineNo, "bad text");
        v.type = kind == 'S' ? RegType::String : RegType::ExpandString;
        v.data = data;
        break;
      case 'D': {
        std::string_view d = fields[1];
        // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, fits
        // easily in 64 bits. The sum below therefore cannot overflow before the range check, which
        // refuses 4294967296.
        if (d.empty() || d.size() > 10) Damaged(lineNo, "bad integer");
        uint64_t x = 0;
        for (char c : d) {
          if (c < '0' || c > '9') Damaged(lineNo, "bad integer");
          x = x * 10 + static_cast<uint64_t>(c - '0');
        }
        if (x > 0xFFFFFFFFull) Damaged(lineNo, "bad integer");
        v.type = RegType::Integer;
        v.number = static_cast<uint32_t>(x);
        break;
      }
      case 'B':
        if (!FromHex(fields[1], &data)) Damaged(lineNo, "bad binary");
        v.type = RegType::Binary;
        v.data = data;
        break;
      default:
        Damaged(lineNo, "unknown line kind");
    }
    // The limit applies to the decoded bytes, not to their longer escaped or hex form in the file,
    // which matches what Put checks.
    if (v.data.size() > kRegistryMaxDataLen) Damaged(lineNo, "value too large");
    // Names are compared folded, so "Port" and "PORT" under one key count as the same value given
    // twice. Neither is preferred; the file is refused.
    if (!current->values.emplace(Fold(name), std::move(v)).second) Damaged(lineNo, "value twice");
  }
}

std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Reads and parses the store; a missing file is an empty tree.
std::unique_ptr<Node> LoadTree(const std::string& file) {
  auto root = std::make_unique<Node>();
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer; the file type check below then turns it away.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // No store yet is the normal first run. Other open errors must throw, because treating them as
    // an empty tree would let the next write replace existing settings.
    if (errno == ENOENT) return root;
    throw RegistryError(Errno("cannot open registry store", file));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw RegistryError(Errno("cannot read registry store", file));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw RegistryError("registry store is not a regular file: " + file);
  }
  if (static_cast<uint64_t>(st.st_size) > kRegistryMaxFileSize) {
    ::close(fd);
    throw RegistryError("registry store is too large: " + file);
  }
  std::string text;
  // The one extra byte lets the loop notice growth: a file of exactly the limit at fstat that has
  // since grown yields one byte too many and is refused below.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw RegistryError(Errno("cannot read registry store", file));
    }
    // End of file may come before the expected size if the file shrank, so the text is cut to the
    // bytes really read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // The file may have grown since fstat (another writer): never trust more
  // than the limit.
  if (got > kRegistryMaxFileSize) throw RegistryError("registry store is too large: " + file);
  text.resize(got);
  Parse(text, root.get());
  return root;
}

// Creates the folders from the top down. For "/a/b" the first part is empty and skipped, then "/a"
// and "/a/b" are made. Folders that already exist keep their mode; new ones are open to the owner
// alone, subject to the umask.
void MakeDirs(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t p = dir.find('/', pos);
    if (p == std::string::npos) p = dir.size();
    partial = dir.substr(0, p);
    pos = p + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw RegistryError(Errno("cannot create folder", partial));
  }
  // EEXIST is also reported when a plain file has that name, so the final path is checked to be a
  // folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw RegistryError("registry folder is not a folder: " + dir);
}

void SaveTree(const std::string& dir, const std::string& file, const Node& root) {
  std::string text(kHeader);
  text += '\n';
  std::vector<std::string> path;
  Serialize(root, &path, &text);
  // Checked before anything on disk changes: a store larger than this would be refused by LoadTree
  // on the next call.
  if (text.size() > kRegistryMaxFileSize) throw RegistryError("registry store would grow too large");

  MakeDirs(dir);
  static std::atomic<unsigned> serial{0};
  // The temporary file sits next to the store, because rename can replace atomically just within
  // one file system. The process id separates processes and the serial separates saves within one;
  // O_EXCL makes a leftover of the same name an error instead of reusing it.
  std::string tmp = file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw RegistryError(Errno("cannot write registry store", tmp));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The message is built first, since close and unlink may change errno.
      std::string err = Errno("cannot write registry store", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw RegistryError(err);
    }
    done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the store's name
  // pointing at a file whose contents were not yet written.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = Errno("cannot write registry store", tmp);
    ::unlink(tmp.c_str());
    throw RegistryError(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string err = Errno("cannot replace registry store", file);
    ::unlink(tmp.c_str());
    throw RegistryError(err);
  }
}

// An empty list returns the root itself, so the root can be opened and listed like other keys.
Node* Find(Node* root, const std::vector<std::string>& parts) {
  Node* n = root;
  for (const auto& p : parts) {
    n = Child(n, p);
    if (!n) return nullptr;
  }
  return n;
}

}  // namespace

std::string RegistryDefaultRoot() {
  // This folder is used as given, without "kelvanor" added, and may be relative. An empty variable
  // counts as unset.
  if (const char* d = std::getenv("KELVANOR_REGISTRY_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x) + "/kelvanor";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  // With neither HOME nor a password entry to go by, the store lands below the working directory.
  if (home.empty()) home = ".";
  return home + "/.config/kelvanor";
}

Registry::Registry(std::string rootDir) : root_(rootDir.empty() ? RegistryDefaultRoot() : std::move(rootDir)) {}

std::string Registry::StoreFile() const { return root_ + "/" + kRegistryFileName; }

bool Registry::OpenKey(const std::string& path, bool create) {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts)) return false;
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = Find(tree.get(), parts);
  // The file is rewritten just when something was missing. Opening an existing key with create set
  // costs a read and no write.
  if (!n) {
    if (!create) return false;
    n = tree.get();
    for (const auto& p : parts) n = AddChild(n, p);
    SaveTree(root_, StoreFile(), *tree);
  }
  // Reached after loading, lookup and any save have succeeded. If one of them fails, the accessor
  // keeps the key it had open before.
  current_ = std::move(parts);
  open_ = true;
  return true;
}

void Registry::CloseKey() {
  std::lock_guard lock(StoreMutex());
  open_ = false;
  current_.clear();
}

bool Registry::HasCurrentKey() const {
  std::lock_guard lock(StoreMutex());
  return open_;
}

// Gives the path as spelled in the OpenKey call, which may differ in case from the stored names.
// The result is empty both for no open key and for an open root; HasCurrentKey tells them apart.
std::string Registry::CurrentPath() const {
  std::lock_guard lock(StoreMutex());
  return open_ ? JoinPath(current_) : std::string();
}

bool Registry::KeyExists(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts)) return false;
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  return Find(tree.get(), parts) != nullptr;
}

bool Registry::DeleteKey(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts) || parts.empty()) return false;
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  // The parent is looked up instead of the key itself, because erasing must happen in the map that
  // owns it. The root has no parent, which is why an empty list was refused above.
  std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
  Node* parent = Find(tree.get(), parentParts);
  if (!parent) return false;
  auto it = parent->children.find(Fold(parts.back()));
  if (it == parent->children.end()) return false;
  parent->children.erase(it);
  SaveTree(root_, StoreFile(), *tree);
  // Closes the open key when the deleted path is a prefix of it. Names are folded since current_
  // holds the caller's spelling: deleting "a\B" closes "A\b\C" but leaves "A" open. Other
  // accessors are not told; their next call that needs the key throws in OpenNode.
  if (open_ && current_.size() >= parts.size()) {
    bool inside = true;
    for (size_t i = 0; i < parts.size() && inside; ++i) inside = Fold(current_[i]) == Fold(parts[i]);
    if (inside) {
      open_ = false;
      current_.clear();
    }
  }
  return true;
}

namespace {

// The open key in a freshly loaded tree; throws when none is open or it is gone.
Node* OpenNode(Node* tree, bool open, const std::vector<std::string>& current) {
  if (!open) throw RegistryError("no registry key is open");
  Node* n = Find(tree, current);
  // Another accessor or process may have deleted the key since OpenKey, so the remembered path is
  // looked up again in the new tree.
  if (!n) throw RegistryError("registry key no longer exists: " + JoinPath(current));
  return n;
}

// The reference points into the tree, so callers must keep the tree alive and copy what they
// return.
const Value& GetValue(Node* n, const std::string& name) {
  auto it = n->values.find(Fold(name));
  if (it == n->values.end()) throw RegistryError("registry value missing: " + name);
  return it->second;
}

std::vector<std::string> ChildNames(const Node& n) {
  std::vector<std::string> names;
  names.reserve(n.children.size());
  for (const auto& [folded, child] : n.children) names.push_back(child->name);
  return names;
}

// Sets no lower limit: an empty value name is allowed, unlike an empty key name. Separators need
// no check here because Escape codes them.
void CheckValueName(const std::string& name) {
  if (name.size() > kRegistryMaxValueNameLen) throw RegistryError("registry value name too long");
}

}  // namespace

std::vector<std::string> Registry::GetKeyNames() {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  return ChildNames(*OpenNode(tree.get(), open_, current_));
}

std::vector<std::string> Registry::GetKeyNames(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts)) throw RegistryError("invalid registry key path");
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = Find(tree.get(), parts);
  if (!n) throw RegistryError("registry key missing: " + path);
  return ChildNames(*n);
}

std::vector<std::string> Registry::GetValueNames() {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = OpenNode(tree.get(), open_, current_);
  std::vector<std::string> names;
  for (const auto& [folded, v] : n->values) names.push_back(v.name);
  return names;
}

bool Registry::ValueExists(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = OpenNode(tree.get(), open_, current_);
  return n->values.count(Fold(name)) != 0;
}

RegType Registry::GetDataType(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  return GetValue(OpenNode(tree.get(), open_, current_), name).type;
}

int64_t Registry::GetDataSize(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = OpenNode(tree.get(), open_, current_);
  auto it = n->values.find(Fold(name));
  if (it == n->values.end()) return -1;
  const Value& v = it->second;
  switch (v.type) {
    // A text "abc" counts as 4, an empty text as 1 and three binary bytes as 3. The ending NUL is
    // added to the count alone; it is not stored.
    case RegType::Integer: return 4;
    case RegType::Binary: return static_cast<int64_t>(v.data.size());
    default: return static_cast<int64_t>(v.data.size()) + 1;
  }
}

int32_t Registry::ReadInteger(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  const Value& v = GetValue(OpenNode(tree.get(), open_, current_), name);
  if (v.type != RegType::Integer) throw RegistryError("registry value is not an integer: " + name);
  // Undoes the cast in WriteInteger: -1 is stored as 4294967295 and comes back as -1.
  return static_cast<int32_t>(v.number);
}

std::string Registry::ReadString(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  const Value& v = GetValue(OpenNode(tree.get(), open_, current_), name);
  if (v.type != RegType::String && v.type != RegType::ExpandString)
    throw RegistryError("registry value is not a text: " + name);
  return v.data;
}

std::string Registry::ReadBinaryData(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  const Value& v = GetValue(OpenNode(tree.get(), open_, current_), name);
  if (v.type != RegType::Binary) throw RegistryError("registry value is not binary: " + name);
  return v.data;
}

namespace {

// Shared end of the four Write methods, called with StoreMutex held. The size checks come before
// loading, so a refused value costs no file access. The open state is passed in because this free
// function cannot reach the accessor's private fields.
void Put(Registry& self, bool open, const std::vector<std::string>& current, const std::string& name,
         Value v) {
  CheckValueName(name);
  if (v.data.size() > kRegistryMaxDataLen) throw RegistryError("registry value too large: " + name);
  auto tree = LoadTree(self.StoreFile());
  Node* n = OpenNode(tree.get(), open, current);
  v.name = name;
  // Replaces the whole entry, so a write may change the value's type and takes over the new
  // spelling of its name.
  n->values[Fold(name)] = std::move(v);
  SaveTree(self.RootDir(), self.StoreFile(), *tree);
}

}  // namespace

void Registry::WriteInteger(const std::string& name, int32_t value) {
  std::lock_guard lock(StoreMutex());
  Value v;
  v.type = RegType::Integer;
  v.number = static_cast<uint32_t>(value);
  Put(*this, open_, current_, name, std::move(v));
}

void Registry::WriteString(const std::string& name, const std::string& value) {
  std::lock_guard lock(StoreMutex());
  Value v;
  v.type = RegType::String;
  v.data = value;
  Put(*this, open_, current_, name, std::move(v));
}

void Registry::WriteExpandString(const std::string& name, const std::string& value) {
  std::lock_guard lock(StoreMutex());
  Value v;
  v.type = RegType::ExpandString;
  v.data = value;
  Put(*this, open_, current_, name, std::move(v));
}

void Registry::WriteBinaryData(const std::string& name, const std::string& data) {
  std::lock_guard lock(StoreMutex());
  Value v;
  v.type = RegType::Binary;
  v.data = data;
  Put(*this, open_, current_, name, std::move(v));
}

bool Registry::DeleteValue(const std::string& name) {
  std::lock_guard lock(StoreMutex());
  auto tree = LoadTree(StoreFile());
  Node* n = OpenNode(tree.get(), open_, current_);
  // Nothing was erased, so the file is left as it is.
  if (n->values.erase(Fold(name)) == 0) return false;
  SaveTree(root_, StoreFile(), *tree);
  return true;
}

}  // namespace kelv
