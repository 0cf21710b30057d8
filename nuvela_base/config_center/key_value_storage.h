// Persistent key/value storage: small settings that outlive the process,
// kept in the platform's user defaults, one suite per storage domain.
//
//   std::shared_ptr<nuvela::KeyValueStorage> global =
//       nuvela::GetKeyValueStorage(nuvela::kGlobalStorageDomain);
//   global->SetUint32("nuvela.config.center.appid", 7);
//   auto config = nuvela::GetKeyValueStorage("com.nuvela.config.7");
//   config->GetUint32("nuvela.config.center.appid");  // {true, 7}: read
//                                                      // through to global
//   config->SetString("k", "v");   // global->GetString("k"): nullopt
//
// Suites are named "<name>-<domain>", the name being the main bundle's
// identifier, else the application name, else the process name; the domain
// alone when all three are empty. Numbers are stored as numbers, strings as
// strings, bytes as upper-case hexadecimal text. Every domain but the global
// one reads through to the global domain for the keys it does not hold.
//
// Threading: every function and every storage operation may be called from
// any thread at once; the stores are thread-safe and GetKeyValueStorage
// serialises on the registry's lock.
#ifndef NUVELA_BASE_CONFIG_CENTER_KEY_VALUE_STORAGE_H_
#define NUVELA_BASE_CONFIG_CENTER_KEY_VALUE_STORAGE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuvela_base/core/pooled_memory.h"

class NSUserDefaults;

namespace nuvela {

// Persistent key/value storage of one domain. A missing key, or a value of
// another kind that cannot be read as the asked one, gives no value.
class KeyValueStorage {
 public:
  struct Uint32Result {
    bool found = false;
    uint32_t value = 0;
  };
  struct Uint64Result {
    bool found = false;
    uint64_t value = 0;
  };

  virtual ~KeyValueStorage() = default;
  virtual void SetUint32(const std::string& key, uint32_t value) = 0;
  virtual void SetUint64(const std::string& key, uint64_t value) = 0;
  virtual void SetString(const std::string& key, const std::string& value) = 0;
  virtual void SetBytes(const std::string& key,
                        const PooledByteArray& bytes) = 0;
  virtual void Remove(const std::string& key) = 0;
  // Makes earlier writes durable.
  virtual void Flush() = 0;
  // A number, or a text read as a number (its leading decimal integer),
  // truncated to 32 bits.
  virtual Uint32Result GetUint32(const std::string& key) = 0;
  virtual Uint64Result GetUint64(const std::string& key) = 0;
  // A text, or a number's decimal text.
  virtual std::optional<std::string> GetString(const std::string& key) = 0;
  // Hexadecimal text read pairwise (a non-hex character counts 0; an odd
  // last character is dropped).
  virtual std::optional<PooledByteArray> GetBytes(const std::string& key) = 0;
  // The keys of this domain only.
  virtual std::vector<std::string> GetAllKeys() = 0;
};

// The storage domain of values shared by the whole process.
inline constexpr char kGlobalStorageDomain[] = "com.nuvela.storage.global";

// What names an application's suites.
struct AppIdentity {
  std::string bundle_id;
  std::string app_name;
  std::string process_name;
};

// The suite of |domain| for |identity| (see the file comment).
std::string MakeSuiteName(const AppIdentity& identity,
                          const std::string& domain);

// The store of one user-defaults suite.
class UserDefaultsStorage : public KeyValueStorage {
 public:
  UserDefaultsStorage(const AppIdentity& identity, const std::string& domain);
  UserDefaultsStorage(const UserDefaultsStorage&) = delete;
  UserDefaultsStorage& operator=(const UserDefaultsStorage&) = delete;
  ~UserDefaultsStorage() override;

  const std::string& suite_name() const { return suite_name_; }

  void SetUint32(const std::string& key, uint32_t value) override;
  void SetUint64(const std::string& key, uint64_t value) override;
  void SetString(const std::string& key, const std::string& value) override;
  void SetBytes(const std::string& key, const PooledByteArray& bytes) override;
  void Remove(const std::string& key) override;
  // Nothing to do: every write is durable when it returns.
  void Flush() override;
  Uint32Result GetUint32(const std::string& key) override;
  Uint64Result GetUint64(const std::string& key) override;
  std::optional<std::string> GetString(const std::string& key) override;
  std::optional<PooledByteArray> GetBytes(const std::string& key) override;
  std::vector<std::string> GetAllKeys() override;

 private:
  const std::string suite_name_;
  const std::shared_ptr<NSUserDefaults> defaults_;
};

// A domain's store over the global one: writes and key lists go to the
// domain, reads fall back to the global store.
class LayeredKeyValueStorage : public KeyValueStorage {
 public:
  LayeredKeyValueStorage(std::shared_ptr<KeyValueStorage> global,
                         std::shared_ptr<KeyValueStorage> domain);
  LayeredKeyValueStorage(const LayeredKeyValueStorage&) = delete;
  LayeredKeyValueStorage& operator=(const LayeredKeyValueStorage&) = delete;

  void SetUint32(const std::string& key, uint32_t value) override;
  void SetUint64(const std::string& key, uint64_t value) override;
  void SetString(const std::string& key, const std::string& value) override;
  void SetBytes(const std::string& key, const PooledByteArray& bytes) override;
  void Remove(const std::string& key) override;
  void Flush() override;
  Uint32Result GetUint32(const std::string& key) override;
  Uint64Result GetUint64(const std::string& key) override;
  std::optional<std::string> GetString(const std::string& key) override;
  std::optional<PooledByteArray> GetBytes(const std::string& key) override;
  std::vector<std::string> GetAllKeys() override;

 private:
  const std::shared_ptr<KeyValueStorage> global_;
  const std::shared_ptr<KeyValueStorage> domain_;
};

// Makes, once, the process-wide registry of stores.
void InitKeyValueStorageRegistry();
// The name the base library's start-up uses for the same.
void EnsureStorageRegistry();

// The global store itself for kGlobalStorageDomain (one object for the
// process); for any other domain a new layered store over the global store
// and the domain's own store, which is made once and shared.
std::shared_ptr<KeyValueStorage> GetKeyValueStorage(const std::string& domain);

// The identity the registry names suites with: no bundle identifier or
// application name on this platform yet, and the process name.
AppIdentity CurrentAppIdentity();

}  // namespace nuvela

#endif  // NUVELA_BASE_CONFIG_CENTER_KEY_VALUE_STORAGE_H_
