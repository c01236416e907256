// Test double of the per-user registry: an in-memory store with the real one's
// rules (keys and value names without regard to ASCII case, a key's leading
// and trailing "\" ignored, a value read as the wrong type is absent).
// Installed for its lifetime. Seed it with Set*; Writes records every write
// made through the interface; FailWrites makes every write fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace doubles {

class FakeRegistry : public platform::RegistryStore {
 public:
  struct Value {
    bool IsInteger = false;
    std::string Text;
    std::int32_t Integer = 0;
  };

  FakeRegistry() { platform::SetRegistryForTesting(this); }
  ~FakeRegistry() override { platform::SetRegistryForTesting(nullptr); }
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  // Seeding and inspection; these are not recorded as writes.
  void SetKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[Norm(key)];
  }
  void SetString(const std::string& key, const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[Norm(key)][Lower(name)] = Value{false, text, 0};
  }
  void SetInteger(const std::string& key, const std::string& name, std::int32_t integer) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_[Norm(key)][Lower(name)] = Value{true, std::string(), integer};
  }
  bool HasKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.count(Norm(key)) != 0;
  }
  std::optional<Value> Get(const std::string& key, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto k = keys_.find(Norm(key));
    if (k == keys_.end()) return std::nullopt;
    auto v = k->second.find(Lower(name));
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }
  // "key\name=value" for each write, in order (integers in decimal).
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  bool FailWrites = false;

  bool KeyExists(const std::string& key) override { return HasKey(key); }
  bool CreateKey(const std::string& key) override {
    if (FailWrites) return false;
    SetKey(key);
    return true;
  }
  std::optional<std::string> ReadString(const std::string& key, const std::string& name) override {
    std::optional<Value> v = Get(key, name);
    if (!v || v->IsInteger) return std::nullopt;
    return v->Text;
  }
  std::optional<std::int32_t> ReadInteger(const std::string& key, const std::string& name) override {
    std::optional<Value> v = Get(key, name);
    if (!v || !v->IsInteger) return std::nullopt;
    return v->Integer;
  }
  bool WriteString(const std::string& key, const std::string& name, const std::string& text) override {
    if (FailWrites) return false;
    SetString(key, name, text);
    Record(key, name, text);
    return true;
  }
  bool WriteInteger(const std::string& key, const std::string& name, std::int32_t integer) override {
    if (FailWrites) return false;
    SetInteger(key, name, integer);
    Record(key, name, std::to_string(integer));
    return true;
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }
  static std::string Norm(const std::string& key) {
    std::size_t begin = key.find_first_not_of('\\');
    if (begin == std::string::npos) return std::string();
    return Lower(key.substr(begin, key.find_last_not_of('\\') - begin + 1));
  }
  void Record(const std::string& key, const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(Norm(key) + "\\" + name + "=" + value);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Value>> keys_;
  std::vector<std::string> writes_;
};

}  // namespace doubles
