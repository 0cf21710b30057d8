/*
 * Numbers instances from one process-wide atomic counter, packs a dotted version into 32 bits, and
 * swaps the home directory for "~" in paths and back. The two path functions mirror each other,
 * down to a home that ends in a slash, so a change to one needs the matching change in the other.
 */
#include "nuvela_base/core/base_util.h"

#include <atomic>
#include <optional>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/version.h"
#include "platform/foundation/ns_autorelease_pool.h"
#include "platform/foundation/ns_path_utilities.h"

namespace nuvela {

namespace {

std::atomic<int32_t> g_next_sequence{1};

}  // namespace

// text_ is formatted from sequence_, so sequence_ must stay declared first: members are
// initialised in declaration order.
InstanceTag::InstanceTag(uint64_t value)
    : sequence_(g_next_sequence.fetch_add(1)),
      text_(base::StringPrintf("[%d:%x]",
                               sequence_,
                               static_cast<unsigned>(value & 0xFFFF))) {}

InstanceTag::~InstanceTag() = default;

uint32_t PackVersion(const std::string& version) {
  const base::Version parsed(version);
  CHECK(parsed.IsValid() && parsed.components().size() == 4)
      << "not a version of four numbers: " << version;
  const std::vector<uint32_t>& c = parsed.components();
  return (c[0] << 24) + ((c[1] & 0xF) << 20) + ((c[2] & 0xF) << 16) +
         (c[3] & 0xFFFF);
}

uint32_t GetSdkVersionInt() {
  static const uint32_t version = PackVersion(kSdkVersion);
  return version;
}

std::string MaskHomeDirectory(const std::string& path) {
  NSAutoreleasePool pool;
  const std::optional<std::string> home = NSHomeDirectory();
  if (!home || home->empty() || path.compare(0, home->size(), *home) != 0)
    return path;
  // A prefix that ends inside a directory name ("/home/ann" of
  // "/home/anna/x") is not the home directory.
  if (path.size() > home->size() && path[home->size()] != '/' &&
      home->back() != '/') {
    return path;
  }
  std::string masked = "~";
  // With home "/", "/tmp/x" loses its only leading slash to the prefix, so it is put back to give
  // "~/tmp/x".
  if (home->back() == '/' && path.size() > home->size())
    masked += '/';
  masked.append(path, home->size(), std::string::npos);
  return masked;
}

std::string UnmaskHomeDirectory(const std::string& text) {
  if (text != "~" && text.compare(0, 2, "~/") != 0)
    return text;
  NSAutoreleasePool pool;
  const std::optional<std::string> home = NSHomeDirectory();
  if (!home || home->empty())
    return text;
  std::string path = *home;
  // With home "/", "~/x" already brings a slash, so the home's own is dropped to give "/x"; a lone
  // "~" keeps it.
  if (path.back() == '/' && text.size() > 1)
    path.pop_back();
  path.append(text, 1, std::string::npos);
  return path;
}

}  // namespace nuvela
