// The registry store on the real registry: keys under HKEY_CURRENT_USER, string
// values as REG_SZ, integers as REG_DWORD (ANSI functions).
#include "platform/win32/WinApi.h"

#include "platform/Registry.h"
#include "platform/RegistryReporter.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// "\Software\Velmoran" names a key below HKEY_CURRENT_USER; the API wants it
// without the leading separator.
std::string subKey(const std::string& key) {
  // Every leading backslash goes, so "\\A\B" becomes "A\B"; an empty name or one of backslashes
  // alone gives the empty string.
  std::size_t start = key.find_first_not_of('\\');
  return start == std::string::npos ? std::string() : key.substr(start);
}

// An open key, closed on every way out.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Open or Create is called once per Key: both overwrite h_ without closing a handle it already
  // holds.
  bool Open(const std::string& key, REGSAM access) {
    return RegOpenKeyExA(HKEY_CURRENT_USER, subKey(key).c_str(), 0, access, &h_) == ERROR_SUCCESS;
  }
  // Opens the key if it exists, else creates it with any missing parents. Returns the error code
  // rather than a bool because write() puts its text in the report.
  LONG Create(const std::string& key) {
    return RegCreateKeyExA(HKEY_CURRENT_USER, subKey(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, &h_, nullptr);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Reads a value's type and bytes; false when it is missing or unreadable.
bool queryValue(HKEY key, const std::string& name, DWORD& type, std::vector<char>& data) {
  DWORD size = 0;
  // With no buffer, this call yields only the type and the size in bytes.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The spare byte keeps data() non-null for an empty value; a null buffer would turn the read
    // into another size query. It is not counted in got.
    data.resize(size + 1);
    DWORD got = size;
    LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (rc == ERROR_SUCCESS) {
      // Drops the spare byte: a REG_DWORD is read into 5 bytes and cut to 4, the exact size
      // ReadInteger insists on.
      data.resize(got);
      return true;
    }
    if (rc != ERROR_MORE_DATA) return false;
    size = got;  // the value grew in between
  }
  return false;
}

class WindowsRegistry : public RegistryStore {
 public:
  // A key that exists but cannot be opened for reading also counts as absent.
  bool KeyExists(const std::string& key) override {
    Key k;
    return k.Open(key, KEY_READ);
  }

  bool CreateKey(const std::string& key) override {
    Key k;
    return k.Create(key) == ERROR_SUCCESS;
  }

  std::optional<std::string> ReadString(const std::string& key, const std::string& name) override {
    Key k;
    if (!k.Open(key, KEY_READ)) return std::nullopt;
    DWORD type = 0;
    std::vector<char> data;
    if (!queryValue(k.get(), name, type, data)) return std::nullopt;
    // A REG_EXPAND_SZ comes back as stored, with its %NAME% references unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::string value(data.begin(), data.end());
    std::size_t end = value.find('\0');  // the stored terminator, and anything after it
    if (end != std::string::npos) value.resize(end);
    return value;
  }

  std::optional<std::int32_t> ReadInteger(const std::string& key, const std::string& name) override {
    Key k;
    if (!k.Open(key, KEY_READ)) return std::nullopt;
    DWORD type = 0;
    std::vector<char> data;
    if (!queryValue(k.get(), name, type, data)) return std::nullopt;
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) return std::nullopt;
    DWORD value = 0;
    std::memcpy(&value, data.data(), sizeof value);
    // The bits are kept, so a stored 0xFFFFFFFF reads as -1, matching the cast in WriteInteger.
    return static_cast<std::int32_t>(value);
  }

  bool WriteString(const std::string& key, const std::string& name, const std::string& value) override {
    return write(key, name, REG_SZ, value.c_str(), value.size() + 1);  // with its terminating zero
  }

  bool WriteInteger(const std::string& key, const std::string& name, std::int32_t value) override {
    DWORD dword = static_cast<DWORD>(value);
    return write(key, name, REG_DWORD, &dword, sizeof dword);
  }

 private:
  // Creates the key when needed, so writers need not call CreateKey first. A failure of either
  // step lands in rc and is reported once.
  static bool write(const std::string& key, const std::string& name, DWORD type, const void* data, std::size_t size) {
    Key k;
    LONG rc = k.Create(key);
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExA(k.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    }
    if (rc == ERROR_SUCCESS) return true;
    ReportRegistryProblem("The registry value \"HKEY_CURRENT_USER\\" + subKey(key) + "\\" + name +
                          "\" was not written: " + win32::SystemErrorText(static_cast<DWORD>(rc)) + ".");
    return false;
  }
};

// Null means the real registry is in use.
std::atomic<RegistryStore*> testStore{nullptr};

}  // namespace

RegistryStore& Registry() {
  if (RegistryStore* store = testStore.load()) return *store;
  static WindowsRegistry real;
  return real;
}

// The store is borrowed, so it must outlive its use here; null brings back the real registry.
// References already obtained from Registry() keep pointing to the earlier store.
void SetRegistryForTesting(RegistryStore* store) { testStore.store(store); }

}  // namespace platform
