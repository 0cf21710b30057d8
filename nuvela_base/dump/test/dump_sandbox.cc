/*
 * Gives tests of dump producers a working dump writer in a temporary directory. Start signs a
 * switch with a key made at run time, saves it and builds the writer, which runs its file work on
 * a manual queue. Nothing reaches the disk until that queue runs, so Files drains it before
 * reading. Start must come before the writer is used.
 */
#include "nuvela_base/dump/test/dump_sandbox.h"

#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "nuvela_base/config_center/key_value_storage.h"
#include "nuvela_base/dump/dump_switch_tool.h"

namespace nuvela {
namespace test {

namespace {

// An empty global store: nothing forbids dumping, nothing was seen before.
class EmptyStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string&, uint32_t) override {}
  void SetUint64(const std::string&, uint64_t) override {}
  void SetString(const std::string&, const std::string&) override {}
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string&) override {}
  void Flush() override {}
  Uint32Result GetUint32(const std::string&) override { return {}; }
  Uint64Result GetUint64(const std::string&) override { return {}; }
  std::optional<std::string> GetString(const std::string&) override {
    return std::nullopt;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }
};

// One key per test program: making an RSA key takes a moment.
const DumpSwitchKeyPair& Keys() {
  // Made on first use and never freed, so it stays valid during program exit.
  static const DumpSwitchKeyPair* const keys = [] {
    auto* pair = new DumpSwitchKeyPair;
    if (!GenerateDumpSwitchKeyPair(2048, pair))
      abort();
    return pair;
  }();
  return *keys;
}

}  // namespace

DumpSandbox::DumpSandbox()
    : queue_(std::make_shared<ManualDispatchQueue>()) {
  if (!temp_.CreateUniqueTempDir())
    abort();
  root_ = temp_.GetPath().value();
}

// Members go in reverse order, so the writer ends before its queue and the temporary directory
// goes last.
DumpSandbox::~DumpSandbox() = default;

void DumpSandbox::Start(const std::string& fields) {
  if (!fields.empty()) {
    const std::string json = "{\"timestamp\": " +
                             std::to_string(time(nullptr)) + ", " + fields +
                             "}";
    // The temporary stream closes here, so the switch is complete before the writer's constructor
    // reads it.
    std::ofstream(root_ + "/DEBUG", std::ios::binary)
        << *MakeDumpSwitchFile(json, Keys().private_pem);
  }
  DumpWriterSettings settings;
  settings.root_directory = root_;
  settings.public_key_pem = Keys().public_pem;
  settings.queue = queue_;
  settings.storage = std::make_shared<EmptyStorage>();
  // A second Start replaces the writer but leaves earlier files, including the switch, in place.
  writer_ = std::make_unique<DumpWriter>(settings);
}

std::map<std::string, std::string> DumpSandbox::Files(
    const std::string& prefix) {
  queue_->RunUntilIdle();
  std::map<std::string, std::string> files;
  const std::string dir = root_ + "/" + kDumpFilesDirectory;
  DIR* listing = opendir(dir.c_str());
  // No directory means nothing was dumped, which is a normal result here.
  if (!listing)
    return files;
  while (struct dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // An empty prefix matches every name that doesn't start with a dot.
    if (name[0] == '.' || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  closedir(listing);
  return files;
}

}  // namespace test
}  // namespace nuvela
