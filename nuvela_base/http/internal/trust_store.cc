#include "nuvela_base/http/internal/trust_store.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace http_internal {

namespace {

// LogPrint's severity of an error line.
constexpr int32_t kErrorSeverity = 2;

// What identifies the extra file's contents without reading it.
struct FileStamp {
  std::string path;
  bool exists = false;
  off_t size = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileStamp& other) const {
    return path == other.path && exists == other.exists &&
           size == other.size && changed_ns == other.changed_ns;
  }
};

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat info;
  if (!path.empty() && stat(path.c_str(), &info) == 0) {
    stamp.exists = true;
    stamp.size = info.st_size;
    stamp.changed_ns =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
        info.st_mtim.tv_nsec;
  }
  return stamp;
}

class TrustStoreCache {
 public:
  X509_STORE* Acquire(const std::string& ca_file) {
    const FileStamp stamp = StampOf(ca_file);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!store_ || !(stamp == stamp_)) {
      X509_STORE* fresh = Build(ca_file);
      if (!fresh)
        return nullptr;
      if (store_)
        X509_STORE_free(store_);
      store_ = fresh;
      stamp_ = stamp;
      builds_.fetch_add(1);
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

  int builds() const { return builds_.load(); }

 private:
  // Called with |mutex_| held.
  X509_STORE* Build(const std::string& ca_file) {
    if (!system_) {
      // The system file is parsed here, once per process.
      system_ = X509_STORE_new();
      if (!system_)
        return nullptr;
      if (X509_STORE_set_default_paths(system_) != 1)
        LogPrint(kErrorSeverity, __FILE__, __LINE__,
                 "cannot load the system trust store");
    }
    X509_STORE* store = X509_STORE_new();
    if (!store)
      return nullptr;
    // The system's certificates by reference, not parsed again; its
    // directory looked up by subject hash when a chain needs it.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* certificate =
          X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (certificate)
        X509_STORE_add_cert(store, certificate);
    }
    X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (directory)
      X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
    if (!ca_file.empty() && X509_STORE_load_file(store, ca_file.c_str()) != 1)
      LogPrint(kErrorSeverity, __FILE__, __LINE__, "cannot load CA file %s",
               ca_file.c_str());
    return store;
  }

  std::mutex mutex_;
  // The system's file, parsed once; only Build reads it.
  X509_STORE* system_ = nullptr;
  // Kept for the life of the process: connections made at exit still
  // find it.
  X509_STORE* store_ = nullptr;
  FileStamp stamp_;
  std::atomic<int> builds_{0};
};

TrustStoreCache& Cache() {
  static TrustStoreCache* const cache = new TrustStoreCache();
  return *cache;
}

}  // namespace

X509_STORE* AcquireTrustStore(const std::string& ca_file) {
  return Cache().Acquire(ca_file);
}

int TrustStoreBuildCount() {
  return Cache().builds();
}

}  // namespace http_internal
}  // namespace nuvela
