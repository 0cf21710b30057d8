/*
 * Stores named sets of settings, one checksummed file each, and shares one in-memory copy among
 * the objects opened on the same path. Opening looks the path up in a registry, clears out stale
 * temporary files and loads the file. A change updates the map and rewrites the whole file through
 * a temporary file and a rename. While the file cannot be read, changes queue up, to be replayed
 * once a later call manages to load it. One lock guards the registry, and each suite has its own
 * for its contents.
 */
#include "platform/foundation/ns_user_defaults.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/sha.h>

#include "platform/foundation/ns_path_utilities.h"

namespace {

constexpr char kMagic[4] = {'N', 'V', 'U', 'D'};
constexpr uint32_t kVersion = 1;
constexpr uint8_t kNumberKind = 1;
constexpr uint8_t kStringKind = 2;
// Magic, version and record count, four bytes each. Records follow, then a SHA-256 digest: a
// single number under the key "a" takes 1 + 5 + 8 = 14 bytes, so its file has 12 + 14 + 32 = 58.
constexpr size_t kHeaderSize = 12;

// Lowest byte first on every host, as U32At and Reader expect: 258 becomes 02 01 00 00.
void AppendU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendText(std::string* out, const std::string& text) {
  AppendU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Reads the body of a suite file; every read checks the bytes left first.
class Reader {
 public:
  // |end| is where the digest starts and must be at least kHeaderSize, since the checks subtract
  // |pos_| from it unsigned. |bytes| is only referenced and must outlive the reader.
  Reader(const std::string& bytes, size_t end) : bytes_(bytes), end_(end) {}

  bool U8(uint8_t* value) {
    if (end_ - pos_ < 1)
      return false;
    *value = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool U32(uint32_t* value) {
    uint64_t wide = 0;
    if (!Little(4, &wide))
      return false;
    *value = static_cast<uint32_t>(wide);
    return true;
  }
  bool U64(uint64_t* value) { return Little(8, value); }
  // The length is compared with the bytes left before anything is copied, so a damaged one cannot
  // cause a huge allocation.
  bool Text(std::string* text) {
    uint32_t length = 0;
    if (!U32(&length) || end_ - pos_ < length)
      return false;
    text->assign(bytes_, pos_, length);
    pos_ += length;
    return true;
  }
  bool AtEnd() const { return pos_ == end_; }

 private:
  bool Little(size_t width, uint64_t* value) {
    if (end_ - pos_ < width)
      return false;
    uint64_t result = 0;
    for (size_t i = 0; i < width; ++i)
      result |= uint64_t{static_cast<uint8_t>(bytes_[pos_ + i])} << (8 * i);
    pos_ += width;
    *value = result;
    return true;
  }

  const std::string& bytes_;
  const size_t end_;
  size_t pos_ = kHeaderSize;
};

// Does no bounds check: the caller makes sure that the four bytes at |offset| exist.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// Turns a suite name into a single path component: "a/b" becomes "a%2Fb". The percent sign is
// escaped too, as %25, so two different names never give the same result.
std::string EscapeSuiteName(const std::string& suite) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : suite) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '-';
    if (plain) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 15]);
    }
  }
  return name;
}

std::string PreferencesDirectory() {
  std::vector<std::string> support = NSSearchPathForDirectoriesInDomains(
      NSApplicationSupportDirectory, NSUserDomainMask, true);
  std::string base;
  if (!support.empty()) {
    base = support[0].substr(0, support[0].rfind('/'));
  } else {
    base = NSTemporaryDirectory().value_or("/tmp");
  }
  return base + "/Preferences";
}

// mkdir -p; errors show up when the file is written.
void MakeDirectories(const std::string& path) {
  // The search starts after a leading slash, so "/a/b" makes "/a" and then "/a/b"; the last round
  // finds no slash and takes the whole path.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos)
      break;
  }
}

// A missing file is not an error: it gives kNone with |bytes| left empty, which the caller takes
// as a new suite. After an error |bytes| may hold part of the file.
NSUserDefaultsLoadError ReadFile(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? NSUserDefaultsLoadError::kNone
                           : NSUserDefaultsLoadError::kUnreadable;
  NSUserDefaultsLoadError error = NSUserDefaultsLoadError::kNone;
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = NSUserDefaultsLoadError::kUnreadable;
      break;
    }
    if (got == 0)
      break;
    if (bytes->size() + static_cast<size_t>(got) >
        kNuvelaUserDefaultsMaxFileSize) {
      error = NSUserDefaultsLoadError::kTooLarge;
      break;
    }
    bytes->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return error;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (wrote <= 0)
      return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Replaces |path| with |bytes| so that a crash leaves the old or the new
// contents, never a mix.
bool WriteAtomically(const std::string& path, const std::string& bytes) {
  const std::string directory = path.substr(0, path.rfind('/'));
  MakeDirectories(directory);
  // In the same directory, since rename is atomic only within one file system. The process id
  // keeps two processes apart; within this process the suite's lock does.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0600);
  if (fd < 0)
    return false;
  // The data is synced before the rename, or a crash could leave the final name on incomplete
  // contents.
  bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

// Removes the temporary files that writers of |path| killed mid-write left
// ("<file>.tmp<pid>"). A live process's file may be its write in progress and
// is left alone; so is this process's, which a thread here may be writing.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".tmp";
  DIR* dir = opendir(directory.c_str());
  if (!dir)
    return;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix))
      continue;
    const std::string digits = name.substr(prefix.size());
    // At most nine digits keep the number within pid_t and std::stol from throwing.
    if (digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only probes. ESRCH alone proves that the process is gone; EPERM means it runs under
    // another user, so its file stays.
    if (pid <= 0 || pid == self || kill(pid, 0) == 0 || errno != ESRCH)
      continue;
    unlink((directory + "/" + name).c_str());
  }
  closedir(dir);
}

}  // namespace

std::string NSProcessInfoProcessName() {
  return program_invocation_short_name ? program_invocation_short_name : "";
}

// Skips leading blanks, takes one optional sign and reads digits up to the first other character:
// " -12x" gives -12, and text without digits gives 0. Values out of range saturate.
int64_t NSStringIntegerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                             text[i] == '\n' || text[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // Accumulate as a negative number: its range holds the minimum.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // True when value * 10 - digit would fall below the minimum; the division rounds toward zero,
    // which makes the test exact. Once at the minimum, further digits keep it there.
    if (value < (min + digit) / 10) {
      value = min;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative)
    return value;
  // The minimum has no positive counterpart, so 9223372036854775808 and above give the maximum.
  return value == min ? std::numeric_limits<int64_t>::max() : -value;
}

std::string NuvelaSerializeUserDefaults(const NuvelaUserDefaultsMap& values) {
  std::string out(kMagic, sizeof(kMagic));
  AppendU32(&out, kVersion);
  AppendU32(&out, static_cast<uint32_t>(values.size()));
  for (const auto& [key, object] : values) {
    if (const NSNumber* number = std::get_if<NSNumber>(&object)) {
      out.push_back(static_cast<char>(kNumberKind));
      AppendText(&out, key);
      AppendU64(&out, number->bits);
    } else {
      out.push_back(static_cast<char>(kStringKind));
      AppendText(&out, key);
      AppendText(&out, std::get<std::string>(object));
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest covers the header as well as the records.
  SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(),
         digest);
  out.append(reinterpret_cast<const char*>(digest), sizeof(digest));
  return out;
}

NSUserDefaultsLoadError NuvelaParseUserDefaults(const std::string& bytes,
                                                NuvelaUserDefaultsMap* values) {
  // Emptied first and filled only on success, so a caller never sees part of a damaged file.
  values->clear();
  if (bytes.size() > kNuvelaUserDefaultsMaxFileSize)
    return NSUserDefaultsLoadError::kTooLarge;
  // The magic is tested before the length: a short foreign file is kBadHeader, while a suite cut
  // below 12 + 32 = 44 bytes is kTruncated.
  if (bytes.size() < sizeof(kMagic) ||
      memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    return NSUserDefaultsLoadError::kBadHeader;
  if (bytes.size() < kHeaderSize + SHA256_DIGEST_LENGTH)
    return NSUserDefaultsLoadError::kTruncated;
  const size_t body_end = bytes.size() - SHA256_DIGEST_LENGTH;
  const uint32_t version = U32At(bytes, 4);
  const uint32_t count = U32At(bytes, 8);
  if (version != kVersion)
    return NSUserDefaultsLoadError::kBadHeader;

  Reader reader(bytes, body_end);
  // A repeated key makes emplace fail, which marks the file as malformed.
  NuvelaUserDefaultsMap parsed;
  NSUserDefaultsLoadError error = NSUserDefaultsLoadError::kNone;
  // Nothing is reserved from |count|. If it is too high, the reader runs out of bytes and the loop
  // ends with kTruncated; if too low, bytes are left over and the file is malformed.
  for (uint32_t i = 0; i < count && error == NSUserDefaultsLoadError::kNone;
       ++i) {
    uint8_t kind = 0;
    std::string key;
    if (!reader.U8(&kind) || !reader.Text(&key)) {
      error = NSUserDefaultsLoadError::kTruncated;
    } else if (kind == kNumberKind) {
      uint64_t bits = 0;
      if (!reader.U64(&bits))
        error = NSUserDefaultsLoadError::kTruncated;
      else if (!parsed.emplace(key, NSNumber{bits}).second)
        error = NSUserDefaultsLoadError::kMalformed;
    } else if (kind == kStringKind) {
      std::string text;
      if (!reader.Text(&text))
        error = NSUserDefaultsLoadError::kTruncated;
      else if (!parsed.emplace(key, std::move(text)).second)
        error = NSUserDefaultsLoadError::kMalformed;
    } else {
      error = NSUserDefaultsLoadError::kMalformed;
    }
  }
  if (error == NSUserDefaultsLoadError::kNone && !reader.AtEnd())
    error = NSUserDefaultsLoadError::kMalformed;
  // A structural fault in a file cut short shows as a checksum mismatch
  // too; the checksum decides only once the records made sense.
  if (error == NSUserDefaultsLoadError::kNone) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), body_end,
           digest);
    if (memcmp(digest, bytes.data() + body_end, sizeof(digest)) != 0)
      error = NSUserDefaultsLoadError::kChecksum;
  }
  if (error == NSUserDefaultsLoadError::kNone)
    *values = std::move(parsed);
  return error;
}

// The state shared by the NSUserDefaults objects on one path. |path| is set before the suite is
// shared and never changes, so it is read without the lock; |lock| guards the other members.
struct NSUserDefaults::Suite {
  std::string path;
  std::mutex lock;
  // What callers see: the file's values with the changes made since.
  NuvelaUserDefaultsMap values;
  NSUserDefaultsLoadError load_error = NSUserDefaultsLoadError::kNone;
  bool last_write_ok = true;
  // False while the file could not be opened or read. Nothing is written
  // then, since that would replace settings not yet seen; the changes wait in
  // |pending| and each later call tries the file again.
  bool loaded = false;
  std::vector<std::pair<std::string, std::optional<NSDefaultsObject>>> pending;

  // Under |lock|.
  void EnsureLoaded() {
    if (loaded)
      return;
    std::string bytes;
    load_error = ReadFile(path, &bytes);
    if (load_error == NSUserDefaultsLoadError::kUnreadable)
      return;
    NuvelaUserDefaultsMap stored;
    // A missing or empty file goes on with an empty map and no error.
    if (load_error == NSUserDefaultsLoadError::kNone && !bytes.empty())
      load_error = NuvelaParseUserDefaults(bytes, &stored);
    if (load_error != NSUserDefaultsLoadError::kNone) {
      // Read whole and not a suite: kept for a post-mortem; the next write
      // makes a fresh file.
      rename(path.c_str(), (path + ".corrupt").c_str());
    }
    loaded = true;
    // Replayed in call order over the file's values, so the last change to a key wins: setting x
    // and then removing it leaves no x, even if the file had one.
    for (auto& [key, change] : pending) {
      if (change)
        stored[key] = std::move(*change);
      else
        stored.erase(key);
    }
    values = std::move(stored);
    if (!pending.empty()) {
      pending.clear();
      Write();
    }
  }

  // Under |lock|.
  void Change(const std::string& key, std::optional<NSDefaultsObject> value) {
    EnsureLoaded();
    if (!loaded) {
      // Copied here, since |value| is moved from below. A removal is queued even for a key not in
      // |values|, because the unread file may hold it.
      pending.emplace_back(key, value);
      last_write_ok = false;
    }
    if (value) {
      values[key] = std::move(*value);
    } else if (!values.erase(key)) {
      // Removing an absent key changes nothing, so the file is not rewritten.
      return;
    }
    if (loaded)
      Write();
  }

  // Under |lock|.
  void Write() {
    // The whole map is written, so a later successful write also carries changes that an earlier
    // failed one missed.
    last_write_ok = WriteAtomically(path, NuvelaSerializeUserDefaults(values));
  }
};

namespace {

// Maps a file path to its live suite. The pointers are weak, so the registry keeps no suite alive.
struct SuiteRegistry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<void>> suites;
};

SuiteRegistry& Suites() {
  // Never destroyed: an NSUserDefaults released during static destruction still needs the lock in
  // its suite's deleter.
  static SuiteRegistry* const registry = new SuiteRegistry;
  return *registry;
}

}  // namespace

std::shared_ptr<NSUserDefaults> NSUserDefaults::initWithSuiteName(
    const std::string& suite_name) {
  const std::string path =
      PreferencesDirectory() + "/" + EscapeSuiteName(suite_name) + ".nvdefaults";
  SuiteRegistry& registry = Suites();
  // Held until the suite is in its slot, so two threads opening the same path get the same suite.
  // Other opens wait while the file is loaded.
  std::lock_guard<std::mutex> hold(registry.lock);
  std::weak_ptr<void>& slot = registry.suites[path];
  std::shared_ptr<Suite> suite =
      std::static_pointer_cast<Suite>(slot.lock());
  if (!suite) {
    // The entry of a released suite is erased by the suite's deleter, which
    // takes the registry lock: so a suite's deleter never runs in here.
    suite = std::shared_ptr<Suite>(new Suite, [](Suite* gone) {
      SuiteRegistry& registry = Suites();
      {
        std::lock_guard<std::mutex> hold(registry.lock);
        auto found = registry.suites.find(gone->path);
        // Another thread may have opened the path between the last release and this lock. The slot
        // then points to the new suite and must stay.
        if (found != registry.suites.end() && found->second.expired())
          registry.suites.erase(found);
      }
      delete gone;
    });
    suite->path = path;
    RemoveStaleTemporaries(path);
    // Called without the suite's lock: no other thread can reach the suite before the slot is set.
    suite->EnsureLoaded();
    slot = suite;
  }
  return std::shared_ptr<NSUserDefaults>(new NSUserDefaults(std::move(suite)));
}

NSUserDefaults::NSUserDefaults(std::shared_ptr<Suite> suite)
    : suite_(std::move(suite)) {}

NSUserDefaults::~NSUserDefaults() = default;

void NSUserDefaults::setObject(const NSDefaultsObject& value,
                               const std::string& key) {
  std::lock_guard<std::mutex> hold(suite_->lock);
  suite_->Change(key, value);
}

void NSUserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(suite_->lock);
  suite_->Change(key, std::nullopt);
}

// Returns a copy, because a reference into |values| could go stale as soon as the lock is
// released.
std::optional<NSDefaultsObject> NSUserDefaults::objectForKey(
    const std::string& key) {
  std::lock_guard<std::mutex> hold(suite_->lock);
  suite_->EnsureLoaded();
  auto found = suite_->values.find(key);
  if (found == suite_->values.end())
    return std::nullopt;
  return found->second;
}

std::optional<std::string> NSUserDefaults::stringForKey(
    const std::string& key) {
  // objectForKey takes the lock itself; holding it here as well would deadlock, as std::mutex is
  // not recursive.
  std::optional<NSDefaultsObject> object = objectForKey(key);
  if (!object)
    return std::nullopt;
  if (const NSNumber* number = std::get_if<NSNumber>(&*object))
    return std::to_string(number->bits);
  return std::get<std::string>(*object);
}

std::map<std::string, NSDefaultsObject>
NSUserDefaults::dictionaryRepresentation() {
  std::lock_guard<std::mutex> hold(suite_->lock);
  suite_->EnsureLoaded();
  return suite_->values;
}

// Setters write before they return, so there is no flush here. The call retries a file that could
// not be read, which also writes queued changes, then reports how the last write went.
bool NSUserDefaults::synchronize() {
  std::lock_guard<std::mutex> hold(suite_->lock);
  suite_->EnsureLoaded();
  return suite_->last_write_ok;
}

// Reports the latest attempt to load and does not start one. After a damaged file the error stays,
// as a loaded suite is not read again.
NSUserDefaultsLoadError NSUserDefaults::loadError() {
  std::lock_guard<std::mutex> hold(suite_->lock);
  return suite_->load_error;
}

// The reference stays valid as long as this object, which keeps the suite alive.
const std::string& NSUserDefaults::filePath() const {
  return suite_->path;
}
