/*
 * Keeps settings in user-defaults suites and lets a domain's store fall back to the global one on
 * reads. GetKeyValueStorage makes stores on demand under the registry's lock, keeps one per
 * domain, and wraps a non-global one in a new LayeredKeyValueStorage. A write passes through that
 * layer to the domain's UserDefaultsStorage and its suite; a read asks the global store only when
 * the domain has no such key. The suite name is fixed at construction, so a later store with the
 * same identity and domain reaches the same data.
 */
#include "nuvela_base/config_center/key_value_storage.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/foundation/ns_user_defaults.h"

namespace nuvela {

namespace {

// Accepts both cases although SetBytes writes upper case: 'b' gives 1 + 10 = 11. The 0 for other
// characters is what lets GetBytes decode without an error path.
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return 0;
}

// An object that is not a number must hold a std::string, since std::get throws on another
// alternative. The result is signed; the getters cast it back to unsigned.
int64_t IntegerValue(const NSDefaultsObject& object) {
  if (const NSNumber* number = std::get_if<NSNumber>(&object))
    return number->integerValue();
  return NSStringIntegerValue(std::get<std::string>(object));
}

// The lock guards both members. The map holds the domains' bare stores, not the layers handed to
// callers.
struct StorageRegistry {
  std::mutex lock;
  std::shared_ptr<KeyValueStorage> global;
  std::map<std::string, std::shared_ptr<KeyValueStorage>> domains;
};

StorageRegistry& Registry() {
  // Never deleted, so the registry stays usable by code that runs while the process exits.
  static StorageRegistry* const registry = new StorageRegistry;
  return *registry;
}

}  // namespace

std::string MakeSuiteName(const AppIdentity& identity,
                          const std::string& domain) {
  std::string name = identity.bundle_id;
  if (name.empty())
    name = identity.app_name;
  if (name.empty())
    name = identity.process_name;
  // With no name the dash goes too: domain "d" gives "d", not "-d".
  return name.empty() ? domain : name + "-" + domain;
}

// The two names left empty make MakeSuiteName fall through to the process name, so a process
// running under another name uses other suites.
AppIdentity CurrentAppIdentity() {
  AppIdentity identity;
  identity.process_name = NSProcessInfoProcessName();
  return identity;
}

// The suite is opened with suite_name_, which must therefore stay declared before defaults_ in the
// class: members are initialised in declaration order.
UserDefaultsStorage::UserDefaultsStorage(const AppIdentity& identity,
                                         const std::string& domain)
    : suite_name_(MakeSuiteName(identity, domain)),
      defaults_(NSUserDefaults::initWithSuiteName(suite_name_)) {}

UserDefaultsStorage::~UserDefaultsStorage() = default;

void UserDefaultsStorage::SetUint32(const std::string& key, uint32_t value) {
  defaults_->setObject(NSNumber::numberWithUnsignedInt(value), key);
}

void UserDefaultsStorage::SetUint64(const std::string& key, uint64_t value) {
  defaults_->setObject(NSNumber::numberWithUnsignedLongLong(value), key);
}

void UserDefaultsStorage::SetString(const std::string& key,
                                    const std::string& value) {
  defaults_->setObject(value, key);
}

void UserDefaultsStorage::SetBytes(const std::string& key,
                                   const PooledByteArray& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    // High digit first, as GetBytes expects: 0xAB gives 10, 'A', then 11, 'B'.
    text.push_back(kHex[bytes.data()[i] >> 4]);
    text.push_back(kHex[bytes.data()[i] & 15]);
  }
  defaults_->setObject(text, key);
}

void UserDefaultsStorage::Remove(const std::string& key) {
  defaults_->removeObjectForKey(key);
}

void UserDefaultsStorage::Flush() {}

KeyValueStorage::Uint32Result UserDefaultsStorage::GetUint32(
    const std::string& key) {
  std::optional<NSDefaultsObject> object = defaults_->objectForKey(key);
  if (!object)
    return {};
  // Found means the key exists, whichever kind it holds. The cast keeps the low 32 bits:
  // 0x123456789 reads as 0x23456789.
  return {true, static_cast<uint32_t>(IntegerValue(*object))};
}

KeyValueStorage::Uint64Result UserDefaultsStorage::GetUint64(
    const std::string& key) {
  std::optional<NSDefaultsObject> object = defaults_->objectForKey(key);
  if (!object)
    return {};
  return {true, static_cast<uint64_t>(IntegerValue(*object))};
}

std::optional<std::string> UserDefaultsStorage::GetString(
    const std::string& key) {
  return defaults_->stringForKey(key);
}

std::optional<PooledByteArray> UserDefaultsStorage::GetBytes(
    const std::string& key) {
  std::optional<std::string> text = defaults_->stringForKey(key);
  if (!text)
    return std::nullopt;
  std::string bytes;
  bytes.reserve(text->size() / 2);
  // Comparing i + 1 avoids size() - 1, which would wrap for an empty text. For "ABC" the first
  // pass gives 10 * 16 + 11 = 0xAB and the next stops, as 3 < 3 fails.
  for (size_t i = 0; i + 1 < text->size(); i += 2) {
    bytes.push_back(
        static_cast<char>(HexDigit((*text)[i]) * 16 + HexDigit((*text)[i + 1])));
  }
  PooledByteArray array;
  array.Assign(bytes.data(), bytes.size());
  return array;
}

std::vector<std::string> UserDefaultsStorage::GetAllKeys() {
  std::vector<std::string> keys;
  for (const auto& entry : defaults_->dictionaryRepresentation())
    keys.push_back(entry.first);
  return keys;
}

// Both stores must be non-null, as the methods call through them unchecked.
LayeredKeyValueStorage::LayeredKeyValueStorage(
    std::shared_ptr<KeyValueStorage> global,
    std::shared_ptr<KeyValueStorage> domain)
    : global_(std::move(global)), domain_(std::move(domain)) {}

void LayeredKeyValueStorage::SetUint32(const std::string& key,
                                       uint32_t value) {
  domain_->SetUint32(key, value);
}

void LayeredKeyValueStorage::SetUint64(const std::string& key,
                                       uint64_t value) {
  domain_->SetUint64(key, value);
}

void LayeredKeyValueStorage::SetString(const std::string& key,
                                       const std::string& value) {
  domain_->SetString(key, value);
}

void LayeredKeyValueStorage::SetBytes(const std::string& key,
                                      const PooledByteArray& bytes) {
  domain_->SetBytes(key, bytes);
}

// A global value under the same key becomes visible again afterwards.
void LayeredKeyValueStorage::Remove(const std::string& key) {
  domain_->Remove(key);
}

void LayeredKeyValueStorage::Flush() {
  domain_->Flush();
}

KeyValueStorage::Uint32Result LayeredKeyValueStorage::GetUint32(
    const std::string& key) {
  Uint32Result result = domain_->GetUint32(key);
  // Presence decides, not the value: a 0 stored in the domain still hides the global number.
  return result.found ? result : global_->GetUint32(key);
}

KeyValueStorage::Uint64Result LayeredKeyValueStorage::GetUint64(
    const std::string& key) {
  Uint64Result result = domain_->GetUint64(key);
  return result.found ? result : global_->GetUint64(key);
}

std::optional<std::string> LayeredKeyValueStorage::GetString(
    const std::string& key) {
  std::optional<std::string> result = domain_->GetString(key);
  return result ? result : global_->GetString(key);
}

std::optional<PooledByteArray> LayeredKeyValueStorage::GetBytes(
    const std::string& key) {
  std::optional<PooledByteArray> result = domain_->GetBytes(key);
  // Without the move, the conditional would copy the array.
  return result ? std::move(result) : global_->GetBytes(key);
}

std::vector<std::string> LayeredKeyValueStorage::GetAllKeys() {
  return domain_->GetAllKeys();
}

void InitKeyValueStorageRegistry() {
  Registry();
}

void EnsureStorageRegistry() {
  InitKeyValueStorageRegistry();
}

std::shared_ptr<KeyValueStorage> GetKeyValueStorage(const std::string& domain) {
  InitKeyValueStorageRegistry();
  StorageRegistry& registry = Registry();
  // Held to the end, so two threads asking for the same new domain cannot each make a store.
  std::lock_guard<std::mutex> hold(registry.lock);
  if (!registry.global) {
    registry.global = std::make_shared<UserDefaultsStorage>(
        CurrentAppIdentity(), kGlobalStorageDomain);
  }
  if (domain == kGlobalStorageDomain)
    return registry.global;
  // A new domain gets a null pointer here, and the reference lets the next lines fill that map
  // slot in place.
  std::shared_ptr<KeyValueStorage>& own = registry.domains[domain];
  if (!own)
    own = std::make_shared<UserDefaultsStorage>(CurrentAppIdentity(), domain);
  return std::make_shared<LayeredKeyValueStorage>(registry.global, own);
}

}  // namespace nuvela
