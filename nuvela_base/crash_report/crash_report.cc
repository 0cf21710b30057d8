/*
 * Catches fatal signals and leaves records on disk before the process ends. Initialisation copies
 * the configuration and the directory into plain globals and opens the probe pipe before it
 * installs the handlers, because a handler may run from that moment on. On a signal, Handle claims
 * a busy flag, opens the dump file if dumps are on, writes the small JSON record, fills the dump,
 * and then hands over to the handler found at installation or to the default action. Text is built
 * in stack buffers and written with plain system calls, since the heap may be in a broken state
 * when the signal arrives.
 */
#include "nuvela_base/crash_report/crash_report.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_type_tag.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/base_util.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/file/multi_process_mmap_file.h"
#include "nuvela_base/statistics/status_center.h"
#include "nuvela_base/system/system_info.h"
#include "platform/foundation/dyld_images.h"

namespace nuvela {

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGABRT, SIGBUS,
                                   SIGFPE,  SIGILL,  SIGTRAP};
constexpr uint64_t kCrashHandlersInstalledKey = 37007;
constexpr int kMaxStackFrames = 256;
// A frame further than this above the previous one ends the walk.
constexpr uintptr_t kMaxFrameSpan = 1 << 20;
constexpr char kBuildUrl[] = "nuvela-local-build";
// Counts the terminator. InitializeWith accepts a directory of at most 1022 characters.
constexpr size_t kMaxPath = 1024;

// What the handler reads, fixed before any handler is installed.
char g_directory[kMaxPath];
std::atomic<int32_t> g_config{0};
// A pipe through which the stack walk reads memory it may not own: write()
// reports EFAULT where a load would fault.
int g_probe[2] = {-1, -1};
// Only one thread writes records at a time; the others return.
std::atomic_flag g_handler_busy = ATOMIC_FLAG_INIT;
// Counts calls over the whole process, whatever the signal or thread; WriteExceptionRecord decides
// by it.
std::atomic<int32_t> g_record_calls{0};
std::atomic<uint32_t> g_random_state{0};

// Text built in a fixed buffer, without allocation; excess is cut.
class Text {
 public:
  // One byte is kept for the terminator, so at most 1535 characters fit. The terminator is renewed
  // on each call, which lets c_str() be read between calls. |text| is dereferenced at once and
  // must not be null.
  Text& Add(const char* text) {
    while (*text && length_ < sizeof(data_) - 1)
      data_[length_++] = *text++;
    data_[length_] = '\0';
    return *this;
  }
  Text& AddUint(uint64_t value) {
    char digits[24];
    int n = 0;
    // The digits come out lowest first and are turned round below. The do-while gives 0 its one
    // digit; the largest 64-bit value has 20, so 24 bytes are enough.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    char reversed[24];
    for (int i = 0; i < n; ++i)
      reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return Add(reversed);
  }
  Text& AddInt(int64_t value) {
    if (value < 0) {
      Add("-");
      // Negating the lowest int64_t would overflow, so the value is first moved one towards zero.
      // For -5: -(-5 + 1) is 4, and 4 + 1 gives 5.
      return AddUint(static_cast<uint64_t>(-(value + 1)) + 1);
    }
    return AddUint(static_cast<uint64_t>(value));
  }
  // |width| hexadecimal digits, zero-padded; 0 for as many as needed.
  Text& AddHex(uint64_t value, int width) {
    // Sixteen digits cover 64 bits and one byte holds the terminator, so |width| must not exceed
    // 16.
    char digits[17];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value || n < width);
    char reversed[17];
    for (int i = 0; i < n; ++i)
      reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return Add(reversed);
  }
  // Decimal with leading zeros: 7 at width 3 gives "007". A longer value is not cut, and |width|
  // must stay within the 24-byte buffer.
  Text& AddPadded(uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value || n < width);
    for (int i = n - 1; i >= 0; --i) {
      const char one[2] = {digits[i], '\0'};
      Add(one);
    }
    return *this;
  }
  const char* c_str() const { return data_; }
  size_t length() const { return length_; }

 private:
  char data_[1536];
  size_t length_ = 0;
};

// write() may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other error, or a result of 0, ends the attempt silently, as a
// signal handler has nobody to report to.
void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

void WriteText(int fd, const Text& text) {
  WriteAll(fd, text.c_str(), text.length());
}

// clock_gettime is among the calls POSIX permits inside a signal handler.
int64_t UnixSeconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// A xorshift step. It maps a nonzero state to a nonzero state, so 0 can stand for "not seeded
// yet". The separate load and store are enough because Handle calls this while it holds
// g_handler_busy.
uint32_t NextRandom() {
  uint32_t x = g_random_state.load(std::memory_order_relaxed);
  if (x == 0)
    x = static_cast<uint32_t>(UnixSeconds()) ^
        (static_cast<uint32_t>(getpid()) << 16) ^ 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_random_state.store(x, std::memory_order_relaxed);
  return x;
}

// "2026-12-12 09:44:07.123 UTC", the text of the base library's time
// writer, computed without the C library's time conversion.
void AddUtcTime(Text* text) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seconds = now.tv_sec;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates towards zero, so a time before 1970 leaves a negative rest. It is moved
  // into 0..86399 and the day goes back by one.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10. That gives day 1,
  // month 1 and year 369 + 1600 + 1 = 1970, the last 1 because January and February belong to the
  // next civil year.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  text->AddPadded(static_cast<uint64_t>(year), 4).Add("-");
  text->AddPadded(static_cast<uint64_t>(month), 2).Add("-");
  text->AddPadded(static_cast<uint64_t>(day), 2).Add(" ");
  text->AddPadded(static_cast<uint64_t>(rest / 3600), 2).Add(":");
  text->AddPadded(static_cast<uint64_t>(rest / 60 % 60), 2).Add(":");
  text->AddPadded(static_cast<uint64_t>(rest % 60), 2).Add(".");
  text->AddPadded(static_cast<uint64_t>(now.tv_nsec / 1000000), 3).Add(" UTC");
}

// Reads two words at |address| when they are readable.
bool ProbeRead(uintptr_t address, uintptr_t out[2]) {
  // Without the pipe no address can be tested, so the stack walk finds no frames.
  if (g_probe[1] < 0)
    return false;
  const ssize_t written =
      write(g_probe[1], reinterpret_cast<const void*>(address),
            2 * sizeof(uintptr_t));
  if (written != static_cast<ssize_t>(2 * sizeof(uintptr_t)))
    return false;
  // Reading the bytes back delivers the two words and also empties the pipe for the next probe.
  return read(g_probe[0], out, 2 * sizeof(uintptr_t)) == written;
}

// Return addresses of the frame-pointer chain from this routine's frame.
__attribute__((noinline)) int CaptureStack(void** frames, int max) {
  // A frame record holds the caller's frame pointer in its first word and the return address in
  // its second. Inlining is forbidden so that this routine has a frame of its own to start from.
  uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  int count = 0;
  while (count < max && fp != 0 && (fp & 1) == 0) {
    uintptr_t pair[2];
    if (!ProbeRead(fp, pair) || pair[1] == 0)
      break;
    // Stored before the link is checked, so the last good frame is kept even when the chain breaks
    // after it.
    frames[count++] = reinterpret_cast<void*>(pair[1]);
    const uintptr_t next = pair[0];
    // Callers lie at higher addresses. Requiring each link to rise rules out a loop in a damaged
    // chain.
    if (next <= fp || next - fp > kMaxFrameSpan)
      break;
    fp = next;
  }
  return count;
}

// Joins |name| to the crash-record directory (the name alone without one).
void RecordPath(const Text& name, Text* path) {
  if (g_directory[0]) {
    path->Add(g_directory).Add("/");
  }
  path->Add(name.c_str());
}

// Creates the crash-record directory again when a clean-up removed it.
void EnsureDirectory() {
  // Makes the last path component only; its parent must exist. The result is ignored, since the
  // usual failure is that the directory is already there and a real one shows up in open().
  if (g_directory[0])
    mkdir(g_directory, 0755);
}

// Writes the exception-information file once per process; the fourth and
// later calls end the process with the signal number as status.
void WriteExceptionRecord(int signal_number, const char* dump_name) {
  // The first call gets 0 and writes, the next two get 1 and 2 and return, and the one that gets 3
  // exits. This ends the cycle in which a chained handler returns, the faulting instruction runs
  // again and the signal comes back.
  const int32_t call = g_record_calls.fetch_add(1);
  if (call >= 3)
    _exit(signal_number);
  if (call != 0 || !g_directory[0])
    return;
  const bool has_tag = base::CurrentThreadHasTypeTag();
  Text json;
  // Keys in the order the JSON writer gives a dictionary (sorted).
  json.Add("{");
  if (dump_name)
    json.Add("\"crash_dump_file_name\":\"").Add(dump_name).Add("\",");
  json.Add("\"exception_code\":").AddInt(signal_number);
  json.Add(",\"if_sdk_thread\":").AddInt(has_tag ? 1 : 0);
  json.Add(",\"sdk_version\":\"").Add(kSdkVersion).Add("\"");
  json.Add(",\"thread_bizid\":").AddUint(base::GetCurrentThreadTypeTag());
  json.Add("}");

  Text name;
  name.Add("Exception_").AddUint(static_cast<uint64_t>(getpid())).Add("_");
  name.AddInt(UnixSeconds()).Add(".info");
  Text path;
  RecordPath(name, &path);
  EnsureDirectory();
  // O_EXCL refuses an existing file, so a record is never written over an earlier one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return;
  WriteText(fd, json);
  close(fd);
}

void WriteCrashDump(int fd, int signal_number, siginfo_t* info) {
  Text head;
  head.Add("sdk version:").Add(kSdkVersion).Add("\n");
  head.Add("cpu_arch:arm64\n");
  head.Add("build url:").Add(kBuildUrl).Add("\n");
  head.Add("sdk target:voxcore\n");
  head.Add("crash time stamp:");
  AddUtcTime(&head);
  head.Add("\n");
  head.Add("crash signal:").Add(CrashSignalName(signal_number)).Add(" ");
  head.AddInt(signal_number).Add("\n");
  head.Add("crash code:").AddInt(info ? info->si_code : 0).Add("\n");
  head.Add("errno:").AddInt(info ? info->si_errno : errno).Add("\n");
  head.Add("crash address:0x")
      .AddHex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 0)
      .Add("\n");
  head.Add("tid:").AddInt(base::PlatformThread::CurrentId()).Add("\n");
  head.Add("pid:").AddInt(getpid()).Add("\n");
  // The head is written out before the memory figures are asked for, so it is already in the file
  // if those calls do not come back.
  WriteText(fd, head);
  Text memory;
  memory.Add("system memory total: ").AddInt(SystemInfo::GetTotalMemoryMB());
  memory.Add(" MB\n");
  memory.Add("system memory usage: ").AddInt(SystemInfo::GetUsedMemoryMB());
  memory.Add(" MB\n");
  memory.Add("app memory usage: ").AddInt(SystemInfo::GetAppMemoryMB());
  memory.Add(" MB\n\n");
  WriteText(fd, memory);

  // 256 pointers take 2048 bytes of the 131072-byte alternate stack. Keep the handler's buffers
  // small against that size.
  void* frames[kMaxStackFrames];
  const int count = CaptureStack(frames, kMaxStackFrames);
  if (count <= 0)
    return;
  // 13 is the length of the text without its terminator.
  WriteAll(fd, "crash stack:\n", 13);
  backtrace_symbols_fd(frames, count, fd);
  static const char kImagesHead[] =
      "\nimages list:\nLoad Address         Image Name\n";
  WriteAll(fd, kImagesHead, sizeof(kImagesHead) - 1);
  const uint32_t images = _dyld_image_count();
  for (uint32_t i = 0; i < images; ++i) {
    Text line;
    line.Add("0x").AddHex(
        reinterpret_cast<uintptr_t>(_dyld_get_image_header(i)), 16);
    const char* path = _dyld_get_image_name(i);
    if (path && *path)
      line.Add("   ").Add(path);
    // Every image ends its line, named or not, so entries never run together.
    line.Add("\n");
    WriteText(fd, line);
  }
  WriteAll(fd, "\n", 1);
}

}  // namespace

// sigaction needs a plain function, hence the static member. InstallHandlers is an instance
// method, so the instance exists before this can run and GetInstance creates nothing here.
void CrashReportImpl::HandleSignal(int signal_number,
                                   siginfo_t* info,
                                   void* context) {
  GetInstance()->Handle(signal_number, info, context);
}

void CrashReport::Init() {
  CrashReportImpl::GetInstance()->Initialize();
}

CrashReportImpl* CrashReportImpl::GetInstance() {
  static CrashReportImpl* const instance = new CrashReportImpl();
  return instance;
}

CrashReportImpl::CrashReportImpl()
    : alternate_stack_(new char[kAlternateStackSize]) {}

void CrashReportImpl::Initialize() {
  const int32_t config =
      GetConfigInt(BaseConfigKeys::GetInstance().crash_report_enabled, 1);
  base::FilePath directory;
  if (!base::PathRegistry::Get(base::kExceptionsCacheDirectory, &directory) ||
      !base::CreateDirectoryWithParents(directory)) {
    // An empty path means no directory. The handlers are still installed and chain as usual, but
    // no information file is written and CleanUp returns at once.
    directory = base::FilePath();
  }
  InitializeWith(config, directory);
}

void CrashReportImpl::InitializeWith(int32_t config,
                                     const base::FilePath& directory) {
  config_ = config;
  // Zero leaves the globals and any handlers from an earlier call as they are.
  if (config == 0)
    return;
  g_config.store(config);
  const std::string& dir = directory.value();
  // A path that is too long is dropped whole, because a shortened one would name a different
  // directory.
  const size_t length = dir.size() < kMaxPath - 1 ? dir.size() : 0;
  memcpy(g_directory, dir.data(), length);
  g_directory[length] = '\0';
  if (g_probe[0] < 0 && pipe(g_probe) == 0) {
    for (int fd : g_probe) {
      // Non-blocking, so a full or empty pipe gives the handler an error instead of hanging it.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  InstallHandlers();
  SetStatusFlag(kCrashHandlersInstalledKey);
  GetLowPriorityDispatchQueue()->RunOrPostTask(
      FROM_HERE, base::BindOnce(&CrashReportImpl::CleanUp, directory));
}

void CrashReportImpl::InstallHandlers() {
  stack_t current = {};
  // An alternate stack someone else installed (the application, a runtime)
  // stays: its owner frees it when the thread ends, and would free ours in
  // its place. The handlers run on whichever alternate stack is in force.
  if (sigaltstack(nullptr, &current) == 0 &&
      (current.ss_flags & SS_DISABLE) &&
      current.ss_sp != alternate_stack_.get()) {
    previous_alternate_stack_ = current;
    stack_t ours = {};
    ours.ss_sp = alternate_stack_.get();
    ours.ss_size = kAlternateStackSize;
    ours.ss_flags = 0;
    sigaltstack(&ours, nullptr);
  }
  for (int signal_number : kHandledSignals) {
    struct sigaction installed = {};
    // A second initialisation finds this class's own handler in place. Recording it as the
    // previous one would make Handle call itself without end.
    if (sigaction(signal_number, nullptr, &installed) == 0 &&
        (installed.sa_flags & SA_SIGINFO) &&
        installed.sa_sigaction == &CrashReportImpl::HandleSignal) {
      continue;
    }
    struct sigaction action = {};
    action.sa_sigaction = &CrashReportImpl::HandleSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK matters for stack overflow: the ordinary stack then has no room left for a
    // handler to run on.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction previous = {};
    if (sigaction(signal_number, &action, &previous) != 0)
      continue;
    // SA_SIGINFO tells which of the two handler members is valid. Default and ignored signals are
    // not recorded, so Handle gives them the default action.
    const bool is_function = (previous.sa_flags & SA_SIGINFO)
                                 ? previous.sa_sigaction != nullptr
                                 : (previous.sa_handler != SIG_DFL &&
                                    previous.sa_handler != SIG_IGN);
    if (is_function)
      previous_handlers_[signal_number] = previous;
  }
}

void CrashReportImpl::Handle(int signal_number,
                             siginfo_t* info,
                             void* context) {
  if (g_handler_busy.test_and_set())
    return;
  // A value of 1 gives 1 & 2 = 0, no dump; 3 gives 3 & 2 = 2, a dump.
  const bool dumps = (g_config.load() & kCrashDumpBit) != 0;
  Text dump_name;
  int dump_fd = -1;
  if (dumps) {
    EnsureDirectory();
    const uint32_t tag = base::GetCurrentThreadTypeTag();
    // The attempt number makes each name in this loop different, so a name already taken leads to
    // another try. Other errors would only repeat and end the loop.
    for (int32_t attempt = 0; attempt < kDumpAttempts; ++attempt) {
      Text name;
      name.Add("Crash_").AddInt(static_cast<int32_t>(tag)).Add("_");
      name.AddUint(static_cast<uint64_t>(getpid())).Add("_");
      name.AddInt(UnixSeconds()).Add("_");
      name.AddInt(NextRandom() % 1025).Add("_").AddInt(attempt).Add(".zrdmp");
      Text path;
      RecordPath(name, &path);
      dump_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0644);
      if (dump_fd >= 0) {
        dump_name = name;
        break;
      }
      if (errno != EEXIST)
        break;
    }
  }
  // The record comes after the dump file is opened, so it can carry its name, and before the dump
  // is filled, so trouble in that longer work cannot cost the record.
  WriteExceptionRecord(signal_number, dumps ? dump_name.c_str() : nullptr);
  if (dump_fd >= 0) {
    WriteCrashDump(dump_fd, signal_number, info);
    close(dump_fd);
  }

  auto previous = previous_handlers_.find(signal_number);
  if (previous != previous_handlers_.end()) {
    // Released before chaining, because the previous handler may end the process or never return
    // here.
    g_handler_busy.clear();
    const struct sigaction& action = previous->second;
    if (action.sa_flags & SA_SIGINFO)
      action.sa_sigaction(signal_number, info, context);
    else
      action.sa_handler(signal_number);
    return;
  }
  // The signal stays blocked while its own handler runs, so the raised one waits until this
  // handler returns and then meets the default action.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  g_handler_busy.clear();
}

void CrashReportImpl::CleanUp(const base::FilePath& directory) {
  if (directory.empty())
    return;
  LOG(INFO) << "exceptions record path:" << directory.value();
  // The patterns must follow the names built in WriteExceptionRecord and Handle, or old records
  // would stay.
  DeleteExpiredFiles(directory, "Exception_*.info", kRecordMaxAgeSeconds);
  DeleteExpiredFiles(directory, "Crash_*.zrdmp", kRecordMaxAgeSeconds);
}

// Never returns null, so the result can go straight into Text::Add.
const char* CrashSignalName(int signal_number) {
  switch (signal_number) {
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    default:
      return "";
  }
}

}  // namespace nuvela
