// The per-user registry on POSIX systems: one small text file.
//
// Format: a header line, then one entry per line, fields separated by tabs,
// every line ended by LF:
//   K <tab> key                     a key (it may hold no value)
//   S <tab> key <tab> name <tab> v  a string value
//   I <tab> key <tab> name <tab> n  a 32-bit integer value, in decimal
// Inside fields "%", tab, CR, LF, the other control characters and DEL are
// written as "%" and two hex digits, so every byte string comes back unchanged.
// Keys and value names compare without regard to ASCII case, as in the Windows
// registry; a key's leading and trailing "\" are not part of its name.
//
// Writes go to a temporary file in the same folder, which is flushed to disk
// and renamed over the store: a crash leaves the old store or the new one,
// never a torn one. A store file that cannot be read or parsed reads as empty,
// is reported, and is never written over: it may hold the player's settings.
#include "platform/Registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/RegistryReporter.h"
#include "platform/Text.h"

namespace platform {
namespace {

const char kHeader[] = "# Velmoran per-user settings, format 1";

std::string keyName(const std::string& key) {
  std::size_t begin = key.find_first_not_of('\\');
  if (begin == std::string::npos) return std::string();
  std::size_t end = key.find_last_not_of('\\');
  return key.substr(begin, end - begin + 1);
}

std::string escape(const std::string& field) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(field.size());
  for (unsigned char c : field) {
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(const std::string& field, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    const int hi = hexValue(field[i + 1]);
    const int lo = hexValue(field[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

struct Value {
  std::string name;  // as first written
  bool isInteger = false;
  std::string text;
  std::int32_t integer = 0;
};

struct Key {
  std::string name;                     // as first written
  std::map<std::string, Value> values;  // by lower-case name
};

// The whole store, by lower-case key name.
using Contents = std::map<std::string, Key>;

Key& keyFor(Contents& contents, const std::string& key) {
  const std::string name = keyName(key);
  Key& entry = contents[LowerCaseAscii(name)];
  if (entry.name.empty()) entry.name = name;
  return entry;
}

// Parses the file's bytes; false with a reason when they are not a store.
bool parse(const std::string& bytes, Contents& contents, std::string& reason) {
  contents.clear();
  if (bytes.empty()) return true;  // nothing was ever stored in it
  if (bytes.back() != '\n') {
    reason = "the last line is incomplete";
    return false;
  }
  std::size_t start = 0;
  int lineNumber = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != kHeader) {
        reason = "it does not begin with the store's header line";
        return false;
      }
      continue;
    }
    const std::vector<std::string> fields = splitTabs(line);
    std::string key, name, text;
    bool ok = false;
    if (fields[0] == "K" && fields.size() == 2) {
      ok = unescape(fields[1], key);
      if (ok) keyFor(contents, key);
    } else if ((fields[0] == "S" || fields[0] == "I") && fields.size() == 4) {
      ok = unescape(fields[1], key) && unescape(fields[2], name) && unescape(fields[3], text);
      Value value;
      value.name = name;
      if (ok && fields[0] == "I") {
        value.isInteger = true;
        const char* first = text.data();
        const char* last = first + text.size();
        auto [end, error] = std::from_chars(first, last, value.integer);
        ok = !text.empty() && error == std::errc() && end == last;
      } else {
        value.text = text;
      }
      if (ok) keyFor(contents, key).values[LowerCaseAscii(name)] = std::move(value);
    }
    if (!ok) {
      reason = "line " + std::to_string(lineNumber) + " cannot be read";
      return false;
    }
  }
  return true;
}

std::string serialize(const Contents& contents) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [lower, key] : contents) {
    out += "K\t" + escape(key.name) + "\n";
    for (const auto& [lowerName, value] : key.values) {
      if (value.isInteger) {
        out += "I\t" + escape(key.name) + "\t" + escape(value.name) + "\t" + DecimalText(value.integer) + "\n";
      } else {
        out += "S\t" + escape(key.name) + "\t" + escape(value.name) + "\t" + escape(value.text) + "\n";
      }
    }
  }
  return out;
}

bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool makeFolders(const std::string& folder) {
  if (folder.empty() || folder == "/" || folder == ".") return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makeFolders(folderOf(folder))) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

class FileRegistryStore : public RegistryStore {
 public:
  // An empty fixed path means: the per-user file, looked up on every use.
  explicit FileRegistryStore(std::string fixedPath) : fixedPath_(std::move(fixedPath)) {}

  bool KeyExists(const std::string& key) override {
    Snapshot snapshot = read();
    return snapshot.contents.count(LowerCaseAscii(keyName(key))) != 0;
  }

  bool CreateKey(const std::string& key) override {
    // The launcher opens its key at every start: only a missing key costs a write.
    if (KeyExists(key)) return true;
    return update([&](Contents& contents) { keyFor(contents, key); });
  }

  std::optional<std::string> ReadString(const std::string& key, const std::string& name) override {
    Snapshot snapshot = read();
    const Value* value = find(snapshot.contents, key, name);
    if (!value || value->isInteger) return std::nullopt;
    return value->text;
  }

  std::optional<std::int32_t> ReadInteger(const std::string& key, const std::string& name) override {
    Snapshot snapshot = read();
    const Value* value = find(snapshot.contents, key, name);
    if (!value || !value->isInteger) return std::nullopt;
    return value->integer;
  }

  bool WriteString(const std::string& key, const std::string& name, const std::string& text) override {
    return update([&](Contents& contents) {
      Value value;
      value.name = name;
      value.text = text;
      storeValue(keyFor(contents, key), std::move(value));
    });
  }

  bool WriteInteger(const std::string& key, const std::string& name, std::int32_t integer) override {
    return update([&](Contents& contents) {
      Value value;
      value.name = name;
      value.isInteger = true;
      value.integer = integer;
      storeValue(keyFor(contents, key), std::move(value));
    });
  }

 private:
  struct Snapshot {
    Contents contents;
    bool usable = true;  // false: the file exists but could not be read or parsed
    std::string problem;
  };

  std::string path() const { return fixedPath_.empty() ? RegistryFilePath() : fixedPath_; }

  static void storeValue(Key& key, Value value) {
    auto it = key.values.find(LowerCaseAscii(value.name));
    if (it != key.values.end()) value.name = it->second.name;  // the first spelling stays
    key.values[LowerCaseAscii(value.name)] = std::move(value);
  }

  static const Value* find(const Contents& contents, const std::string& key, const std::string& name) {
    auto k = contents.find(LowerCaseAscii(keyName(key)));
    if (k == contents.end()) return nullptr;
    auto v = k->second.values.find(LowerCaseAscii(name));
    return v == k->second.values.end() ? nullptr : &v->second;
  }

  Snapshot load(const std::string& file) {
    Snapshot snapshot;
    if (file.empty()) return snapshot;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return snapshot;  // nothing stored yet
      snapshot.usable = false;
      snapshot.problem = "cannot be opened (" + std::string(std::strerror(errno)) + ")";
      return snapshot;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        snapshot.usable = false;
        snapshot.problem = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        break;
      }
    }
    ::close(fd);
    std::string reason;
    if (snapshot.usable && !parse(bytes, snapshot.contents, reason)) {
      snapshot.usable = false;
      snapshot.problem = "is damaged: " + reason;
    }
    if (!snapshot.usable) snapshot.contents.clear();
    return snapshot;
  }

  // Reads the store; a damaged one is reported once per distinct problem.
  Snapshot read() {
    const std::string file = path();
    Snapshot snapshot = load(file);
    if (!snapshot.usable) {
      reportOnce("The settings store \"" + file + "\" " + snapshot.problem +
                 "; its values are ignored and the file is left as it is.");
    }
    return snapshot;
  }

  void reportOnce(const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (message == lastReport_) return;
      lastReport_ = message;
    }
    ReportRegistryProblem(message);
  }

  template <typename Change>
  bool update(Change change) {
    const std::string file = path();
    std::string failure;
    if (file.empty()) {
      failure = "no settings folder is known (neither XDG_CONFIG_HOME nor HOME is set)";
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      failure = updateLocked(file, change);
    }
    if (failure.empty()) return true;
    ReportRegistryProblem("The settings store \"" + file + "\" was not written: " + failure + ".");
    return false;
  }

  template <typename Change>
  std::string updateLocked(const std::string& file, Change& change) {
    const std::string folder = folderOf(file);
    if (!makeFolders(folder)) return "its folder cannot be created (" + std::string(std::strerror(errno)) + ")";
    // Other processes of the game write the same store: one writer at a time,
    // each starting from what the last one left.
    const std::string lockPath = file + ".lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return "its lock file cannot be created (" + std::string(std::strerror(errno)) + ")";
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string failure;
    Snapshot snapshot = load(file);
    if (!snapshot.usable) {
      failure = "the file " + snapshot.problem + ", and is kept rather than replaced";
    } else {
      change(snapshot.contents);
      failure = replaceFile(file, serialize(snapshot.contents));
    }
    ::close(lockFd);  // releases the lock
    return failure;
  }

  static std::string replaceFile(const std::string& file, const std::string& bytes) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "a temporary file cannot be created (" + std::string(std::strerror(errno)) + ")";
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      ::unlink(temp.c_str());
      return "the new contents cannot be saved (" + std::string(std::strerror(err)) + ")";
    }
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return std::string();
  }

  std::string fixedPath_;
  std::mutex mutex_;
  std::string lastReport_;
};

std::atomic<RegistryStore*> testStore{nullptr};

}  // namespace

std::string RegistryFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) return std::string();
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/Velmoran/registry";
}

std::unique_ptr<RegistryStore> CreateFileRegistryStore(const std::string& path) {
  return std::make_unique<FileRegistryStore>(path.empty() ? std::string("registry") : path);
}

RegistryStore& Registry() {
  if (RegistryStore* store = testStore.load()) return *store;
  static FileRegistryStore store{std::string()};
  return store;
}

void SetRegistryForTesting(RegistryStore* store) { testStore.store(store); }

}  // namespace platform
