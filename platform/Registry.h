// The current user's registry, as the programs use it: one key ("\Software\Velmoran")
// holding string and integer values. Windows keeps it in the registry; Linux in
// one file per user under $XDG_CONFIG_HOME/Velmoran/ (values round-trip byte for
// byte, CR included; written atomically; a damaged file reads as an empty store,
// is reported in the log and is never overwritten before it was read).
#pragma once

#include <cstdint>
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

}  // namespace platform
