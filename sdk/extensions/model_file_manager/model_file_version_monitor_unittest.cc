/*
 * Tests how a configuration change travels through the monitor into the model registry, judged by
 * log lines and by the rows that GetModelFileInfo() returns. Observers run on the main queue, so
 * SetKey() waits for that queue before anything is checked. Repeated log lines can be dropped, so
 * the fixture sends lines with other numbers beforehand. The registry is shared between tests,
 * which is why leftover versions and keys are cleared around them. A last test covers the local
 * file loader, which needs no fixture.
 */
#include "sdk/extensions/model_file_manager/model_file_version_monitor.h"

#include <string>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/extensions/model_file_manager/local_file_loader/local_file_loader.h"
#include "sdk/extensions/model_file_manager/model_file_defines.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"

namespace nuvela {
namespace {

// The config centre calls observers on "nuvela_main": once a task posted
// there after a change has run, the change has been seen.
void FlushMain() {
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

void SetKey(const std::string& key, int32_t value) {
  // A negative value is stored modulo 2^64: -1 becomes a uint64_t with all bits set.
  SetConfigValue(key, static_cast<uint64_t>(static_cast<int64_t>(value)),
                 kMemory, std::nullopt);
  FlushMain();
}

// Id 0 is left out, since it names no model. Rows come in id order, so two snapshots can be
// compared index by index.
std::vector<ModelFileInfo> AllRows() {
  std::vector<ModelFileInfo> rows;
  for (int32_t id = 1; id < kModelFileIDCount; ++id)
    rows.push_back(ModelFileRegistry::GetInstance()->GetModelFileInfo(id, 0));
  return rows;
}

class ModelFileVersionMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    // The logging pipeline drops a line whose numbers repeat its call
    // site's previous line: a line of id 31 at each registry site first
    // lets the lines these tests look for through, in any order.
    test::LogCapture quiet;
    // Id 31 runs through three outcomes: 9999 (99.99) is accepted, 100 (1.0) is refused as not
    // above it, and 0 restores the built-in version, so no beta version stays on it.
    ModelFileRegistry* registry = ModelFileRegistry::GetInstance();
    ASSERT_TRUE(registry->ApplyBetaModelVersion(31, 9999));
    ASSERT_FALSE(registry->ApplyBetaModelVersion(31, 100));
    ASSERT_TRUE(registry->ApplyBetaModelVersion(31, 0));
  }

  void TearDown() override {
    // The monitor is null if a test ended before Start(). Otherwise it stops observing first, so
    // that the key resets below no longer reach it.
    if (monitor_) {
      monitor_->Stop();
      FlushMain();
    }
    const ConfigKeys& keys = GetConfigKeys();
    for (const std::string* key :
         {&keys.ai_ns_beta_version, &keys.ai_ec_60m_beta_version}) {
      ResetConfig(*key, kMemory);
    }
    FlushMain();
  }

  // The start-up line repeats whenever a monitor starts with the same
  // values; one with other numbers first lets the next through.
  void PrimeStartLine() {
    test::LogCapture quiet;
    // This key moves no model, so raising it changes the numbers of the log line without touching
    // a version. With 207 stored, the primer logs 208, and the restored 207 then differs from the
    // last line.
    const std::string key = GetConfigKeys().ai_ec_60m_beta_version;
    const int32_t before = GetConfigInt(key, 0);
    SetKey(key, before + 1);
    auto primer = ModelFileVersionMonitor::Create();
    primer->Start();
    primer->Stop();
    SetKey(key, before);
  }

  void Start() {
    monitor_ = ModelFileVersionMonitor::Create();
    monitor_->Start();
    FlushMain();  // the observations are in place
  }

  // Declared before the monitor and therefore destroyed after it.
  test::ScopedModelFileSandbox sandbox_;
  std::shared_ptr<ModelFileVersionMonitor> monitor_;
};

TEST_F(ModelFileVersionMonitorTest, StartWithoutConfigurationResetsSevenIds) {
  // Priming comes before the leftover is planted, because the primer's own Start() would reset id
  // 10 and leave nothing for the monitor under test to clear.
  PrimeStartLine();
  // Leftovers of an earlier configuration, which start-up must clear.
  ASSERT_TRUE(
      ModelFileRegistry::GetInstance()->ApplyBetaModelVersion(10, 305));
  test::LogCapture log;
  Start();

  const struct {
    int32_t id;
    const char* version;
  } resets[] = {{9, "1.0"},  {10, "3.0"}, {4, "12.0"}, {5, "13.0"},
                {13, "1.0"}, {28, "1.0"}, {22, "5.0"}};
  for (const auto& reset : resets) {
    SCOPED_TRACE(reset.id);
    EXPECT_EQ(1, log.Count("reset to default version, id: " +
                           std::to_string(reset.id) +
                           ", version: " + reset.version));
    EXPECT_EQ(reset.version, ModelFileRegistry::GetInstance()
                                 ->GetModelFileInfo(reset.id, 0)
                                 .version);
  }
  // Eight keys but seven resets: the ai-ec-60m key is skipped. Ids already at their built-in
  // version are reset and logged too.
  EXPECT_EQ(7, log.Count("reset to default version"));
  EXPECT_EQ(1, log.Count(
                   "load model file version, ai-ns:0 ai-ec-60m:0 ai-ec-95m:0 "
                   "ai-super-ns:0 ai-voice-protection:0 ai-ec-95m-mdf:0 "
                   "ai-dred:0 ai-uplink-bicubic:0"));
}

TEST_F(ModelFileVersionMonitorTest, KeyMovesTheNextLookupToTheBetaPackage) {
  Start();
  const std::string key = GetConfigKeys().ai_ns_beta_version;
  ModelFileRegistry* registry = ModelFileRegistry::GetInstance();
  const ModelFileInfo before = registry->GetModelFileInfo(9, 0);

  test::LogCapture log;
  // 105 splits into major 1 and minor 5; the raw number also serves as the md5 field and the zip
  // name.
  SetKey(key, 105);
  EXPECT_EQ(1, log.Count("update model file version, model_id:9 version:105"));
  ModelFileInfo beta = registry->GetModelFileInfo(9, 0);
  EXPECT_EQ("1.5", beta.version);
  EXPECT_EQ("105", beta.md5);
  // Cuts the known tail off the built-in URL to get the common prefix, which works as long as the
  // URL ends in exactly that text.
  const std::string base = before.url.substr(
      0, before.url.size() -
             std::string("9/1.0/e57bd02215cc69d626bb47130ba657cd.zip").size());
  EXPECT_EQ(base + "beta/9/1.5/105.zip", beta.url);
  EXPECT_EQ("105.zip", beta.zip_path.BaseName().value());
  EXPECT_EQ("1.5", beta.zip_path.DirName().BaseName().value());

  // Not above the current beta version: refused, nothing changes.
  SetKey(key, 103);
  EXPECT_EQ(1, log.Count("beta version must be greater than current version, "
                         "id: 9, beta_version: 1.3, current_version: 1.5"));
  EXPECT_EQ("1.5", registry->GetModelFileInfo(9, 0).version);

  // Zero is not held against the current version as 103 was: it drops the beta, and URL and path
  // return to the values saved before.
  SetKey(key, 0);
  const ModelFileInfo after = registry->GetModelFileInfo(9, 0);
  EXPECT_EQ("1.0", after.version);
  EXPECT_EQ(before.url, after.url);
  EXPECT_EQ(before.zip_path, after.zip_path);
}

TEST_F(ModelFileVersionMonitorTest, BuiltInVersionIsNotABetaVersion) {
  Start();
  test::LogCapture log;
  // 100 means 1.0, equal to the built-in version, and the registry demands a strictly greater one.
  // The monitor still logs the update, because it does so before asking the registry.
  SetKey(GetConfigKeys().ai_ns_beta_version, 100);
  EXPECT_EQ(1, log.Count("update model file version, model_id:9 version:100"));
  EXPECT_EQ(1, log.Count("beta version must be greater than current version, "
                         "id: 9, beta_version: 1.0, current_version: 1.0"));
  EXPECT_EQ(0, log.Count("set model file beta version"));
  const ModelFileInfo info =
      ModelFileRegistry::GetInstance()->GetModelFileInfo(9, 0);
  EXPECT_EQ("1.0", info.version);
  EXPECT_EQ("e57bd02215cc69d626bb47130ba657cd", info.md5);
}

TEST_F(ModelFileVersionMonitorTest, SixtyMegabyteEchoKeyIsOnlyLogged) {
  const std::string key = GetConfigKeys().ai_ec_60m_beta_version;
  SetKey(key, 207);
  // Must follow SetKey(), so that the primer logs 208 and the 207 line expected below is not taken
  // for a repeat.
  PrimeStartLine();
  const std::vector<ModelFileInfo> before = AllRows();
  test::LogCapture log;
  Start();
  EXPECT_EQ(1, log.Count("ai-ns:0 ai-ec-60m:207 ai-ec-95m:0"));

  SetKey(key, 309);
  EXPECT_EQ(7, log.Count("update model file version"));  // start-up only
  const std::vector<ModelFileInfo> after = AllRows();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].id);
    EXPECT_EQ(before[i].version, after[i].version);
    EXPECT_EQ(before[i].md5, after[i].md5);
    EXPECT_EQ(before[i].url, after[i].url);
  }
}

TEST_F(ModelFileVersionMonitorTest, StopEndsTheObservation) {
  Start();
  monitor_->Stop();
  // Lets the removal settle on the main queue before the key changes.
  FlushMain();
  SetKey(GetConfigKeys().ai_ns_beta_version, 105);
  EXPECT_EQ("1.0",
            ModelFileRegistry::GetInstance()->GetModelFileInfo(9, 0).version);
}

// The hash is the built-in one of id 9, so even a model the registry knows has no bundled copy
// here.
TEST(LocalFileLoaderTest, ThisPlatformShipsNoModelFiles) {
  std::unique_ptr<LocalFileLoader> loader = CreateLocalFileLoader();
  EXPECT_FALSE(loader->HasLocalFile("e57bd02215cc69d626bb47130ba657cd"));
  test::LogCapture log;
  EXPECT_FALSE(loader->LoadLocalFile("e57bd02215cc69d626bb47130ba657cd",
                                     base::FilePath("/nonexistent")));
  EXPECT_EQ(1, log.Count("[LocalFileLoader] current platform does not "
                         "support local model file loading"));
}

}  // namespace
}  // namespace nuvela
