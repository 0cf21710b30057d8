/*
 * Turns producer calls into dump files in two halves joined by a pending list. On the calling
 * thread a write is checked against the forbid flag, the enabled set and the byte budget, then
 * copied into the list; on the queue's thread Drain takes the whole list and handles its entries
 * in call order. Refresh, run once at construction and later posted by IsEnabled, decrypts and
 * parses the switch file and updates both the producers' set |enabled_| and the queue's own map
 * |points_|. Posted tasks hold weak pointers, so those that outlive the writer do nothing.
 */
#include "nuvela_base/dump/dump_writer.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/time/time.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/config_center/key_value_storage.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/dump/dump_config_parser.h"
#include "nuvela_base/dump/dump_file_storage.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

extern const char kDumpSwitchPublicKeyPem[];

namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogError = 2;
// Compared with a strict greater-than: a call 30000 ms after the last refresh posts nothing, one
// at 30001 ms does.
constexpr int64_t kRefreshIntervalMs = 30000;
// Written-out buffers kept for producers: none larger than the first, at
// most the second in all.
constexpr size_t kMaxSpareBuffer = 256 * 1024;
constexpr size_t kMaxSpareBytes = 16 * 1024 * 1024;
// The first-seen record counts seconds from 1601-01-01, as the platform
// clock does.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// Reads at most |size| bytes, the length the caller got from stat(). A file that has shrunk since
// then yields fewer bytes and still counts as read; one that has grown is cut at |size|, so the
// caller's limit holds.
bool ReadWholeFile(const std::string& path, int64_t size, std::string* out) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return false;
  out->resize(static_cast<size_t>(size));
  size_t read = size > 0 ? fread(&(*out)[0], 1, out->size(), file) : 0;
  fclose(file);
  out->resize(read);
  return true;
}

}  // namespace

const char* BuiltInDumpSwitchPublicKey() {
  return kDumpSwitchPublicKeyPem;
}

std::string ReadDumpSwitchFile(const std::string& path) {
  return ReadDumpSwitchFile(path, BuiltInDumpSwitchPublicKey());
}

std::string ReadDumpSwitchFile(const std::string& path,
                               const std::string& public_key_pem) {
  // The size is tested before anything is read, so an oversized file costs no memory: 1048576
  // bytes pass, 1048577 are refused. A missing path or one that is not a regular file returns
  // without a log line.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::string();
  const int64_t size = static_cast<int64_t>(info.st_size);
  if (size > kMaxDumpSwitchFileSize) {
    NUVELA_LOG(kLogError, "Invalid file size %lld", static_cast<long long>(size));
    return std::string();
  }
  std::string cipher;
  if (!ReadWholeFile(path, size, &cipher))
    return std::string();
  std::string plain = RsaPublicDecrypt(cipher, public_key_pem);
  if (plain.empty())
    NUVELA_LOG(kLogError, "DEBUG file decrypt failed.");
  return plain;
}

// The writer's state. Producers touch only the atomics and |enabled_|
// (under the shared side of |enabled_lock_|); everything else belongs to
// the queue's thread (or the constructor, before any post).
class DumpWriter::Core {
 public:
  // Members are built in declaration order, so |settings_| has to stay declared ahead of the two
  // paths and |storage_|, which are made from it.
  explicit Core(DumpWriterSettings settings)
      : settings_(std::move(settings)),
        switch_path_(settings_.root_directory + "/" + kDumpSwitchFileName),
        dump_directory_(settings_.root_directory + "/" + kDumpFilesDirectory),
        storage_(
            dump_directory_,
            [clock = settings_.now_unix_s] {
              return static_cast<time_t>(clock());
            },
            settings_.file_system) {}

  // Runs on the constructing thread. The forbid flag is read here once and holds for the writer's
  // life. Setting the refresh time makes the first posted refresh due 30 s from here.
  void Start() {
    KeyValueStorage::Uint32Result forbid =
        settings_.storage->GetUint32(kForbidLocalDumpingKey);
    forbidden_.store(forbid.found && forbid.value != 0);
    last_refresh_ms_.store(settings_.monotonic_ms());
    Refresh();
  }

  bool IsEnabled(const std::shared_ptr<Core>& self, const std::string& point) {
    const int64_t now = settings_.monotonic_ms();
    int64_t last = last_refresh_ms_.load(std::memory_order_relaxed);
    // Several threads may find the interval over at once; the exchange succeeds for just one that
    // still sees the old time, so one refresh is posted. The time is stored at posting, not when
    // the refresh runs, so a slow queue does not gather one task per call.
    if (now - last > kRefreshIntervalMs &&
        last_refresh_ms_.compare_exchange_strong(last, now)) {
      settings_.queue->PostTask(
          FROM_HERE, base::BindOnce([](std::weak_ptr<Core> weak) {
            if (std::shared_ptr<Core> core = weak.lock())
              core->Refresh();
          }, std::weak_ptr<Core>(self)));
    }
    if (!any_enabled_.load(std::memory_order_acquire))
      return false;
    std::shared_lock<std::shared_mutex> lock(enabled_lock_);
    return enabled_.count(point) != 0;
  }

  void WriteDump(const std::shared_ptr<Core>& self,
                 const std::string& point,
                 const std::string& file_name,
                 const void* bytes,
                 size_t length,
                 const std::string& sub_key) {
    if (forbidden_.load(std::memory_order_relaxed) || !IsEnabled(self, point))
      return;
    // The bytes are reserved before the test, so two producers cannot both take the last room.
    // With 100 bytes left, two writes of 60 give one that fits and one that finds the total 20
    // over the limit and gives its share back. DoWriteDump releases the share of an accepted
    // write.
    const size_t queued = queued_bytes_.fetch_add(length) + length;
    if (queued > settings_.max_queued_bytes) {
      queued_bytes_.fetch_sub(length);
      dropped_writes_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    PendingOp op;
    op.point = point;
    op.sub_key = sub_key;
    op.file_name = file_name;
    Enqueue(self, std::move(op), static_cast<const char*>(bytes), length);
  }

  void CloseDump(const std::shared_ptr<Core>& self,
                 const std::string& point,
                 const std::string& sub_key) {
    // With nothing enabled the queue's side has no file to close either.
    if (!any_enabled_.load(std::memory_order_acquire))
      return;
    PendingOp op;
    op.close = true;
    op.point = point;
    op.sub_key = sub_key;
    Enqueue(self, std::move(op));
  }

  uint64_t dropped_writes() const { return dropped_writes_.load(); }

 private:
  using SubKeyFiles = std::map<std::string, std::string>;

  // A write or close waiting for the queue, in call order.
  struct PendingOp {
    bool close = false;
    std::string point;
    std::string sub_key;
    std::string file_name;
    std::string bytes;
  };

  // Producers append under |pending_lock_|, held for a copy of the bytes
  // and a push; one drain task at a time is posted for whatever has
  // gathered, so a busy point costs one post per batch rather than one per
  // call. The bytes go into a buffer the queue has written out before: fresh
  // heap for every write costs page faults on both sides.
  void Enqueue(const std::shared_ptr<Core>& self,
               PendingOp op,
               const char* bytes = nullptr,
               size_t length = 0) {
    {
      std::lock_guard<std::mutex> lock(pending_lock_);
      if (length > 0) {
        if (!spare_bytes_.empty()) {
          op.bytes.swap(spare_bytes_.back());
          spare_bytes_.pop_back();
          // Subtracts the capacity the spare was counted with. This has to come before assign(),
          // which may grow the buffer; Drain counts the new capacity when it takes the buffer
          // back.
          spare_capacity_ -= op.bytes.capacity();
        }
        op.bytes.assign(bytes, length);
      }
      pending_.push_back(std::move(op));
    }
    // The entry is in the list before this exchange. If the flag was already set, a posted drain
    // has yet to clear it and will take the list after that, so the entry is not left behind.
    if (!drain_posted_.exchange(true, std::memory_order_acq_rel)) {
      settings_.queue->PostTask(
          FROM_HERE, base::BindOnce([](std::weak_ptr<Core> weak) {
            if (std::shared_ptr<Core> core = weak.lock())
              core->Drain();
          }, std::weak_ptr<Core>(self)));
    }
  }

  void Drain() {
    // Cleared first: anything appended from here on posts a new drain.
    drain_posted_.store(false, std::memory_order_release);
    std::vector<PendingOp> ops;
    {
      std::lock_guard<std::mutex> lock(pending_lock_);
      ops.swap(pending_);
    }
    for (const PendingOp& op : ops) {
      if (op.close)
        DoCloseDump(op.point, op.sub_key);
      else
        DoWriteDump(op.point, op.sub_key, op.file_name, op.bytes);
    }
    // Hand the written buffers and the grown array back so producers rarely
    // allocate.
    {
      std::lock_guard<std::mutex> lock(pending_lock_);
      for (PendingOp& op : ops) {
        const size_t capacity = op.bytes.capacity();
        if (capacity == 0 || capacity > kMaxSpareBuffer ||
            spare_capacity_ + capacity > kMaxSpareBytes) {
          continue;
        }
        spare_capacity_ += capacity;
        spare_bytes_.push_back(std::move(op.bytes));
      }
    }
    // Buffers not kept are freed here, outside the lock.
    ops.clear();
    {
      std::lock_guard<std::mutex> lock(pending_lock_);
      // Leaves |pending_| with the larger array of the two. Entries that arrived during the batch
      // are moved over in order, and the smaller array is freed on return, after the lock is
      // released.
      if (ops.capacity() > pending_.capacity()) {
        for (PendingOp& op : pending_)
          ops.push_back(std::move(op));
        ops.swap(pending_);
      }
    }
    // Nothing more waiting: let the files catch up.
    if (queued_bytes_.load() == 0)
      storage_.Flush();
  }

  // The order matters: MaintainStorage chooses between Maintain and Wipe from |points_| and
  // |clean_time_s_|, which LoadSwitch has just brought up to date.
  void Refresh() {
    storage_.Flush();
    LoadSwitch();
    MaintainStorage();
  }

  void SetEnabled(std::set<std::string> points) {
    {
      std::unique_lock<std::shared_mutex> lock(enabled_lock_);
      enabled_.swap(points);
      any_enabled_.store(!enabled_.empty(), std::memory_order_release);
    }
    // The old set is freed here, outside the lock.
  }

  void CloseAllPointFiles() {
    for (const auto& point : points_) {
      for (const auto& sub : point.second)
        storage_.Close(point.first + sub.first);
    }
    points_.clear();
  }

  // Brings |enabled_| and |points_| in line with the switch file. A file that does not parse or
  // names no point turns all points off but keeps the first-seen record; a file that stat() cannot
  // reach clears it. Rewriting the file in place therefore does not restart its valid time, while
  // a removal noticed by a refresh does.
  void LoadSwitch() {
    struct stat info;
    if (stat(switch_path_.c_str(), &info) != 0) {
      ClearFirstSeen();
      SetEnabled({});
      points_.clear();
      return;
    }
    DumpConfig config;
    const std::string text =
        ReadDumpSwitchFile(switch_path_, settings_.public_key_pem);
    if (!DumpConfigParser::Parse(text, &config, settings_.now_unix_s()) ||
        config.enabled_points.empty()) {
      SetEnabled({});
      points_.clear();
      return;
    }
    valid_time_s_ = config.valid_time_s;
    clean_time_s_ = config.clean_time_s;
    storage_.ApplyLimits(config.max_storage_kb, config.clean_time_s,
                         config.max_single_file_size_kb);
    if (!IsDumpSwitchValid(switch_path_, valid_time_s_)) {
      SetEnabled({});
      CloseAllPointFiles();
      NUVELA_LOG(kLogError, "Invalid dump config");
      return;
    }
    // Comes after the validity test, so a first sighting is judged by modification time alone and
    // an expired switch is not recorded.
    RecordFirstSeen();
    std::set<std::string> named(config.enabled_points.begin(),
                                config.enabled_points.end());
    // Points still named keep their open files across the refresh; the others are closed and
    // erased. erase() invalidates its iterator, so the loop continues from the one it returns.
    for (auto it = points_.begin(); it != points_.end();) {
      if (named.count(it->first)) {
        ++it;
        continue;
      }
      for (const auto& sub : it->second)
        storage_.Close(it->first + sub.first);
      it = points_.erase(it);
    }
    for (const std::string& point : named)
      points_.emplace(point, SubKeyFiles());
    SetEnabled(named);
    for (const std::string& point : named)
      NUVELA_LOG(kLogInfo, "Enabled dump point %s", point.c_str());
  }

  void MaintainStorage() {
    struct stat info;
    if (stat(dump_directory_.c_str(), &info) != 0) {
      if (errno != ENOENT)
        NUVELA_LOG(kLogError, "Fail to get dump dir info");
      return;
    }
    // With a clean time of 3600 s, a folder modified 3600 s ago is maintained; at 3601 s it is
    // wiped, provided |points_| is empty. Appending to a file does not change the folder's time,
    // so age alone would not show that dumping is still going on.
    const int64_t age_s = settings_.now_unix_s() - info.st_mtime;
    if (age_s <= static_cast<int64_t>(clean_time_s_) || !points_.empty())
      storage_.Maintain();
    else
      storage_.Wipe();
  }

 public:
  // Both windows must hold. The first-seen record bounds the total life of a switch even when its
  // file is touched again; the modification time rejects an old file at first sight. An age equal
  // to |valid_time_s| still passes.
  bool IsDumpSwitchValid(const std::string& path, uint32_t valid_time_s) {
    KeyValueStorage::Uint64Result first =
        settings_.storage->GetUint64(kFirstSeenDumpConfigKey);
    if (first.found &&
        PlatformNowS() - static_cast<int64_t>(first.value) >
            static_cast<int64_t>(valid_time_s)) {
      return false;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
      NUVELA_LOG(kLogError, "Fail to get config file info");
      return false;
    }
    return settings_.now_unix_s() - static_cast<int64_t>(info.st_mtime) <=
           static_cast<int64_t>(valid_time_s);
  }

  void RecordFirstSeen() {
    if (settings_.storage->GetUint64(kFirstSeenDumpConfigKey).found)
      return;
    settings_.storage->SetUint64(kFirstSeenDumpConfigKey,
                                 static_cast<uint64_t>(PlatformNowS()));
    settings_.storage->Flush();
  }

  void ClearFirstSeen() {
    if (!settings_.storage->GetUint64(kFirstSeenDumpConfigKey).found)
      return;
    settings_.storage->Remove(kFirstSeenDumpConfigKey);
    settings_.storage->Flush();
  }

 private:
  // For example, 1741338301 becomes 13385811901. The first-seen record is both written and
  // compared through here, so the 1601 offset cancels out.
  int64_t PlatformNowS() const {
    return settings_.now_unix_s() + kSecondsFrom1601To1970;
  }

  void DoWriteDump(const std::string& point,
                   const std::string& sub_key,
                   const std::string& file_name,
                   const std::string& bytes) {
    // Released before the look-up, so a write whose point was turned off while it waited gives its
    // share back too.
    queued_bytes_.fetch_sub(bytes.size());
    auto it = points_.find(point);
    if (it == points_.end())
      return;
    const std::string key = point + sub_key;
    auto sub = it->second.find(sub_key);
    if (sub == it->second.end() || sub->second != file_name) {
      storage_.Close(key);
      storage_.Open(key, file_name);
      it->second[sub_key] = file_name;
    }
    storage_.Write(key, bytes.data(), bytes.size());
  }

  // Each matching file is opened again under its old name right away, because DoWriteDump opens
  // nothing while the recorded name is unchanged. An empty |sub_key| matches all files of the
  // point.
  void DoCloseDump(const std::string& point, const std::string& sub_key) {
    auto it = points_.find(point);
    if (it == points_.end())
      return;
    for (const auto& sub : it->second) {
      if (!sub_key.empty() && sub.first != sub_key)
        continue;
      const std::string key = point + sub.first;
      storage_.Close(key);
      storage_.Open(key, sub.second);
    }
  }

  const DumpWriterSettings settings_;
  const std::string switch_path_;
  const std::string dump_directory_;

  std::atomic<bool> forbidden_{false};
  std::atomic<int64_t> last_refresh_ms_{0};
  std::atomic<bool> any_enabled_{false};
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<uint64_t> dropped_writes_{0};
  std::shared_mutex enabled_lock_;
  std::set<std::string> enabled_;  // Guarded by |enabled_lock_|.
  std::mutex pending_lock_;
  std::vector<PendingOp> pending_;  // Guarded by |pending_lock_|.
  // Written-out byte buffers for reuse, and their summed capacity.
  std::vector<std::string> spare_bytes_;  // Guarded by |pending_lock_|.
  size_t spare_capacity_ = 0;             // Guarded by |pending_lock_|.
  std::atomic<bool> drain_posted_{false};

  // The queue's thread only.
  DumpFileStorage storage_;
  // For each point that is on, the file name last opened per sub key. DoWriteDump compares against
  // it to tell when a new file is due.
  std::map<std::string, SubKeyFiles> points_;
  uint32_t valid_time_s_ = 3600;
  uint32_t clean_time_s_ = 3600;
};

namespace {

// Fills the members that Core uses without a test, among them the queue, the storage and both
// clocks. |file_system| is passed on as it came.
DumpWriterSettings WithDefaults(DumpWriterSettings settings) {
  if (settings.root_directory.empty()) {
    base::FilePath root;
    if (base::PathRegistry::Get(base::kDumpDirectory, &root))
      settings.root_directory = root.value();
  }
  if (settings.public_key_pem.empty())
    settings.public_key_pem = BuiltInDumpSwitchPublicKey();
  if (!settings.queue)
    settings.queue = GetLowPriorityDispatchQueue();
  if (!settings.storage)
    settings.storage = GetKeyValueStorage(kGlobalStorageDomain);
  if (!settings.now_unix_s)
    settings.now_unix_s = [] { return static_cast<int64_t>(time(nullptr)); };
  if (!settings.monotonic_ms)
    settings.monotonic_ms = [] { return base::TimeTicks::NowMilliseconds(); };
  return settings;
}

}  // namespace

DumpWriter* DumpWriter::GetInstance() {
  static DumpWriter* instance = new DumpWriter(DumpWriterSettings());
  return instance;
}

DumpWriter::DumpWriter(DumpWriterSettings settings)
    : core_(std::make_shared<Core>(WithDefaults(std::move(settings)))) {
  core_->Start();
}

// Lets go of the core. A task already running holds it until it ends; later ones find their weak
// pointer expired.
DumpWriter::~DumpWriter() = default;

void DumpWriter::WriteDump(const std::string& point,
                           const std::string& file_name,
                           const void* bytes,
                           size_t length,
                           const std::string& dump_id) {
  core_->WriteDump(core_, point, file_name, bytes, length, dump_id);
}

void DumpWriter::CloseDump(const std::string& point,
                           const std::string& dump_id) {
  core_->CloseDump(core_, point, dump_id);
}

bool DumpWriter::IsEnabled(const std::string& point) {
  return core_->IsEnabled(core_, point);
}

uint64_t DumpWriter::dropped_writes() const {
  return core_->dropped_writes();
}

}  // namespace nuvela
