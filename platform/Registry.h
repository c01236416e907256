// The current user's registry, as the programs use it: one key ("\Software\Velmoran")
// holding string and integer values. Windows keeps it in the registry; Linux in
// one file per user under $XDG_CONFIG_HOME/Velmoran/ (values round-trip byte for
// byte, CR included; written atomically; a damaged file reads as an empty store,
// is reported in the log and is never overwritten before it was read).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // True when the key exists (never creates it).
  virtual bool KeyExists(const std::string& key) = 0;
  // Creates the key when missing; false when it cannot be opened or created.
  virtual bool CreateKey(const std::string& key) = 0;
  // Missing key or value: nullopt.
  virtual std::optional<std::string> ReadString(const std::string& key, const std::string& name) = 0;
  virtual std::optional<std::int32_t> ReadInteger(const std::string& key, const std::string& name) = 0;
  // Creates the key when missing; false when the value could not be stored.
  virtual bool WriteString(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual bool WriteInteger(const std::string& key, const std::string& name, std::int32_t value) = 0;
};

// The process's store: the real one unless a test installed a double.
RegistryStore& Registry();
void SetRegistryForTesting(RegistryStore* store);  // nullptr restores the real one

// Where the store reports trouble that it survives (a damaged or unreadable store
// file, a write it refused or could not make). Until one is installed the reports
// go to standard error. The engine installs its log here. The store calls it
// without holding a lock of its own, on the thread that used the store.
using RegistryReporter = std::function<void(const std::string& message)>;
void SetRegistryReporter(RegistryReporter reporter);

#ifndef _WIN32
// The per-user store file: $XDG_CONFIG_HOME (else ~/.config) + "/Velmoran/registry";
// empty when neither is known.
std::string RegistryFilePath();
// A store kept in the given file (the real store uses RegistryFilePath()).
std::unique_ptr<RegistryStore> CreateFileRegistryStore(const std::string& path);
#endif

}  // namespace platform
