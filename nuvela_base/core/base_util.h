// Small services many components share: process-wide instance tags, the packed version number of the SDK,
// and the masking of the application's home directory in stored paths.
//
//   nuvela::InstanceTag tag(0xabcd);   // tag.sequence() 1, tag.text()
//   "[1:abcd]" nuvela::GetSdkVersionInt();        // 0x0D6000F3 for
//   "13.6.0.243" nuvela::MaskHomeDirectory(home + "/Documents/log");    //
//   "~/Documents/log" nuvela::UnmaskHomeDirectory("~/Documents/log");        //
//   home + "/Documents/log"
//
// Threading: every function may be called from any thread; sequence numbers
// are unique across threads.
#ifndef NUVELA_BASE_CORE_BASE_UTIL_H_
#define NUVELA_BASE_CORE_BASE_UTIL_H_

#include <stdint.h>

#include <map>
#include <string>

namespace nuvela {

// The version text of this SDK.
inline constexpr char kSdkVersion[] = "13.6.0.243";

// GetConfigInt and the other configuration lookups: config_center.h.

// Statistics grouped by SDK version (status_center.h).
struct StatusGroup;
using StatusReportByVersion = std::map<uint32_t, StatusGroup>;

// A process-wide sequence number (the first tag made gets 1) and the log tag
// "[<number>:<low 16 bits of value in lower-case hex>]".
class InstanceTag {
 public:
  explicit InstanceTag(uint64_t value);
  InstanceTag(const InstanceTag& other) = default;
  InstanceTag& operator=(const InstanceTag&) = delete;
  virtual ~InstanceTag();

  int32_t sequence() const { return sequence_; }
  const std::string& text() const { return text_; }

  // Statistics of the stream named by sequence(): folded and collected by
  // the status centre, so these are defined in nuvela_statistics.
  void SetStatusInt(uint64_t key, int32_t value) const;
  void SetStatusFlag(uint64_t key) const;
  // The stream's values and every global value, under the SDK version
  // number and the low 32 bits of each key; empty when nothing was raised.
  StatusReportByVersion CollectStatusReport() const;

 private:
  int32_t sequence_;
  std::string text_;
};

// The packed version number of kSdkVersion: first number << 24, the low four
// bits of the second << 20 and of the third << 16, the low 16 bits of the
// fourth. Computed once.
uint32_t GetSdkVersionInt();

// PackVersion for any text; stops the process unless |version| is a valid
// version of exactly four numbers.
uint32_t PackVersion(const std::string& version);

// Replaces a leading home directory (the whole path or a prefix followed by
// "/") with "~"; any other path is returned unchanged, and so is every path
// when the home directory is unknown.
std::string MaskHomeDirectory(const std::string& path);

// Reverses MaskHomeDirectory: a text that is "~" or starts with "~/" gets the
// home directory in place of the "~"; any other text, or every text when the
// home directory is unknown, is returned unchanged.
std::string UnmaskHomeDirectory(const std::string& text);

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_BASE_UTIL_H_
