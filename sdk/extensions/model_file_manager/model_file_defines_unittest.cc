/*
 * Pins down how model files are named, located, downloaded and unpacked, by driving the registry
 * and its free helpers against a sandboxed model-files directory. Expected URLs are built by
 * appending "<id>/<version>/<md5>.zip" to the environment's configured base, so no server name is
 * written into the expectations. The registry and the environment configurations are process-wide
 * singletons: tests that switch an environment switch it back, and multi-step tests depend on the
 * order of their calls. Refusals and failures are checked through the return value and, where a
 * log line is part of the contract, through captured log text.
 */
#include "sdk/extensions/model_file_manager/model_file_defines.h"

#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files/file_util.h"
#include "base/path_service.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/environment/live_env_config.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/test/scoped_environment.h"
#include "sdk/extensions/model_file_manager/test/scoped_custom_environment.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "zip/test/zip_archive_builder.h"

namespace nuvela {
namespace {

using test::ScopedModelFileSandbox;

// Gives each test a sandboxed model-files directory and a registry whose beta log sites have
// already been used once. The registry itself is shared by the whole process, so only the sandbox
// is new per test.
class ModelFileRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test touches the file system
    // when the sandbox could not be made.
    ASSERT_TRUE(sandbox_.IsValid());
    // The logging pipeline drops a line whose numbers repeat its call
    // site's previous line; a line of id 31 at each beta site first lets
    // the lines the tests look for through.
    test::LogCapture quiet;
    // 9999 reads as "99.99", far above the built-in "1.0" of id 31, so it is accepted and the
    // "set" line is logged.
    ASSERT_TRUE(registry()->ApplyBetaModelVersion(31, 9999));
    // 100 is "1.0", below the "99.99" now in force. The refusal is wanted here because it runs the
    // third log site.
    ASSERT_FALSE(registry()->ApplyBetaModelVersion(31, 100));
    // A value below 1 logs the "reset" line and also clears the beta version again. It has to come
    // last so that id 31 enters the test with its built-in row, which the row test relies on when
    // it expects an empty beta_version.
    ASSERT_TRUE(registry()->ApplyBetaModelVersion(31, 0));
  }

  static ModelFileRegistry* registry() {
    return ModelFileRegistry::GetInstance();
  }

  // The model-files base of the default environment, as configured.
  static std::string DefaultBase() {
    // Type 0 is what a lookup with env_source 0 resolves to while the main configuration is at its
    // default, so tests can compare lookup URLs with this base.
    return DefaultEnvConfig::GetInstance()->GetEndpoints(0).model_download_base;
  }

  // gtest constructs a new fixture object for each test, so each one gets its own sandbox, held
  // until the fixture is destroyed after the body.
  ScopedModelFileSandbox sandbox_;
};

// Covers both ends of the range: 0 and 46 are named, while -1, 47 and the largest int32_t fall
// through to the "UN_DEF" text with the number kept.
TEST(ModelFileIDToStringTest, NamesEveryEnumeratorAndMarksTheRest) {
  struct Case {
    int32_t id;
    const char* text;
  } const kCases[] = {
      {0, "kModelUnknown = 0"},
      {9, "kModelAiNsPercepnet = 9"},
      {12, "kModelAiEchoCancellationSmall = 12"},
      {16, "kModelAiVoiceDetect = 16"},
      {42, "kModelAiSpeakerVerification = 42"},
      {46, "kModelOfflineTtsVoiceTovaleon16K = 46"},
      {47, "ModelFileID::UN_DEF(47)"},
      {-1, "ModelFileID::UN_DEF(-1)"},
      {2147483647, "ModelFileID::UN_DEF(2147483647)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ModelFileIDToString(c.id), c.text);
  }
  // Every enumerator has a name of its own.
  std::set<std::string> names;
  // A new enumerator needs kModelFileIDCount raised along with it, or this loop stops short of it.
  for (int32_t id = 0; id < kModelFileIDCount; ++id) {
    const std::string text = ModelFileIDToString(id);
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("kModel", 0), 0u) << text;
    // The name is cut at the first space before it is compared. With " = 9" left on, the differing
    // numbers would make two equal names look distinct. insert() returns false in second for a
    // duplicate.
    EXPECT_TRUE(names.insert(text.substr(0, text.find(' '))).second) << text;
  }
}

TEST_F(ModelFileRegistryTest, RowsForEveryIdButZeroAndTwelve) {
  int rows = 0;
  // Runs from -1 to 47, one id past each end of the enumerators, so the out-of-range ids are
  // looked up too.
  for (int32_t id = -1; id <= kModelFileIDCount; ++id) {
    SCOPED_TRACE(id);
    const bool expected = id >= 1 && id <= 46 && id != 12;
    EXPECT_EQ(registry()->Contains(id), expected);
    const ModelFileInfo info = registry()->GetModelFileInfo(id, 0);
    if (expected) {
      ++rows;
      EXPECT_EQ(info.id, id);
      EXPECT_EQ(info.md5.size(), 32u);
      EXPECT_EQ(info.md5.find_first_not_of("0123456789abcdef"),
                std::string::npos);
      EXPECT_TRUE(info.beta_version.empty());
    } else {
      // Id 0 in the result is how a caller tells that there was no row; the url and zip_path must
      // stay empty as well, rather than being built from the missing id.
      EXPECT_EQ(info.id, 0);
      EXPECT_TRUE(info.version.empty());
      EXPECT_TRUE(info.md5.empty());
      EXPECT_TRUE(info.url.empty());
      EXPECT_TRUE(info.zip_path.empty());
    }
  }
  // Ids 1 to 46 make 46, less id 12, which has no row.
  EXPECT_EQ(rows, 45);
}

TEST_F(ModelFileRegistryTest, PackagesOfTheRequestedModels) {
  // Version and digest together name the package on the server, so changing a built-in package of
  // a listed id means changing its line here too. Rows not listed are checked for shape only, in
  // the test above.
  struct Row {
    int32_t id;
    const char* version;
    const char* md5;
  } const kRows[] = {
      {4, "12.0", "93bf15ad75e72a99ed0d96e35997b852"},
      {5, "13.0", "922e9e56649349fc745b7869da73bc50"},
      {9, "1.0", "e57bd02215cc69d626bb47130ba657cd"},
      {10, "3.0", "83ed109bad0d4c87b1c8c06417021079"},
      {13, "1.0", "84780bf32678e85561bd8e39a6e0a7b1"},
      {14, "2.0", "7fdfed0638805185b4991d62445fb4bf"},
      {19, "2.0", "0c2f8b43eb6f8dc76e8c68afb820bc7c"},
      {22, "5.0", "ef99409fa2bdfd84ecc0e600fc79aa0b"},
      {23, "2.0", "54cf46644ccd5743c387d78be2c349fe"},
      {24, "4.0", "cb0f7b112e76cb5446762ed2f5a31007"},
      {26, "1.0", "696e632f5c96c225b7eadc7e56dafc16"},
      {28, "1.0", "baf2d987da079e0ee2463395956a9475"},
      {29, "1.0", "12eb740de217d70ecf67801c5f382eec"},
      {31, "1.0", "20ff9adf491678b9d7e1d8d68e422bf3"},
      {32, "2.0", "a47d8fd492fe6695df4b8f0e2092183e"},
      {37, "2.0", "396738292b1229cd0a4079ddcbc5a0bb"},
      {38, "2.0", "d3a1f843e1274afa04060a7d8197806e"},
      {39, "2.0", "a251338fc93db452244e11006d3709f0"},
      {40, "2.0", "128075f1933f32fa6d59f39f2cfc53ac"},
      {42, "1.0", "6c3105e3d0cf595568d2ce0d331415fe"},
      {43, "1.0", "36a4ce86688b744f52f9cddbacdd978c"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    const ModelFileInfo info = registry()->GetModelFileInfo(row.id, 0);
    EXPECT_EQ(info.version, row.version);
    EXPECT_EQ(info.md5, row.md5);
  }
}

TEST_F(ModelFileRegistryTest, LookupBuildsUrlAndZipPath) {
  const std::string base = DefaultBase();
  ASSERT_FALSE(base.empty());
  // The checks below append "9/1.0/..." directly to the base, so the slash must already be there.
  // back() on an empty string is undefined, hence the fatal emptiness check first.
  ASSERT_EQ(base.back(), '/');

  const ModelFileInfo info = registry()->GetModelFileInfo(9, 0);
  EXPECT_EQ(info.version, "1.0");
  EXPECT_EQ(info.md5, "e57bd02215cc69d626bb47130ba657cd");
  EXPECT_EQ(info.url, base + "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip");
  EXPECT_EQ(info.zip_path, sandbox_.model_files_dir().Append(
                               "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip"));
  // Checks the tail of the absolute path by itself, since the expectation above takes its
  // directory from the sandbox and would not notice if that directory were laid out differently.
  EXPECT_NE(info.zip_path.value().find(
                "/Documents/voxcore/nuvela/res/nuvela_model_files/9/1.0/"),
            std::string::npos);
  EXPECT_EQ(GetModelFileDirectory(9), sandbox_.model_files_dir().Append("9"));
  // The row itself keeps no resolved location.
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, info.url);
}

TEST_F(ModelFileRegistryTest, EnvironmentSourceChoosesTheBase) {
  const std::string domestic =
      DefaultEnvConfig::GetInstance()->GetEndpoints(0).model_download_base;
  const std::string international =
      DefaultEnvConfig::GetInstance()->GetEndpoints(7).model_download_base;
  // With equal bases the expectations below would pass whichever configuration had been consulted,
  // so the test is worthless unless they differ.
  ASSERT_NE(domestic, international);
  const std::string tail = "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip";

  // The live configuration answers env_source 1 only.
  LiveEnvConfig* live = LiveEnvConfig::GetInstance();
  const int32_t live_before = live->GetEnvType();
  // Only the live configuration moves. Source 1 must then give the base of type 7 while source 0,
  // asked right after, still gives the base of type 0.
  ASSERT_EQ(live->SwitchEnvByAPI("GDPR"), 0);
  EXPECT_EQ(registry()->GetModelFileInfo(9, 1).url, international + tail);
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, domestic + tail);
  // The live configuration outlives this test, and the next block needs to see the main
  // configuration acting alone.
  live->SetEnvType(live_before);

  // The main configuration's type goes through the live type table.
  MovaEnvConfig* mova = MovaEnvConfig::GetInstance();
  // Source 0 now reaches the same base that the live configuration gave for "GDPR". Since the row
  // is looked up again after each switch, this also shows that the URL is built per lookup and not
  // kept from an earlier one.
  ASSERT_EQ(mova->SwitchEnvByAPI(1400000001, "NewGDPR"), 0);
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, international + tail);
  ASSERT_EQ(mova->SwitchEnvByAPI(1400000001, "PSTN"), 0);
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, domestic + tail);
  // Leaves the main configuration at its default, which DefaultBase() and the URL checks of other
  // tests take for granted.
  ASSERT_EQ(mova->SwitchEnvByAPI(1400000001, "default"), 0);
}

// A custom environment has no model-files base: the URL must be empty, not
// "9/1.0/<md5>.zip", which an HTTP client reads as host "9" (0.0.0.9).
TEST_F(ModelFileRegistryTest, EnvironmentWithoutBaseHasNoUrl) {
  {
    // Confined to its own block so that the custom environment ends before the last lookup, which
    // expects the default base again.
    test::ScopedCustomEnvironment custom;
    ASSERT_TRUE(custom.IsValid());
    // Confirms the precondition by the same route a source 0 lookup takes, from the main type
    // through ToLiveEnvType to the endpoints. If this base were not empty, the empty URLs below
    // would prove nothing.
    ASSERT_TRUE(
        DefaultEnvConfig::GetInstance()
            ->GetEndpoints(
                ToLiveEnvType(MovaEnvConfig::GetInstance()->GetEnvType()))
            .model_download_base.empty());
    EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, "");
    EXPECT_EQ(registry()->GetModelFileInfo(29, 0).url, "");
    // A beta version adds "beta/" in front of the id, so it needs its own check: the result must
    // be empty, not "beta/9/1.5/105.zip".
    ASSERT_TRUE(registry()->ApplyBetaModelVersion(9, 105));
    EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url, "");
    // Back to "1.0" before the zip path is compared, and before the final URL check after the
    // block.
    ASSERT_TRUE(registry()->ApplyBetaModelVersion(9, 0));
    // The zip still has its place: a verified cache is used without a URL.
    EXPECT_EQ(registry()->GetModelFileInfo(9, 0).zip_path,
              sandbox_.model_files_dir().Append(
                  "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip"));
  }
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url,
            DefaultBase() + "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip");
}

TEST(ModelFileDownloadUrlTest, OnlyHttpsWithAHost) {
  struct Case {
    const char* url;
    bool fetched;
  } const kCases[] = {
      {"https://models.example.com/9/1.0/x.zip", true},
      {"HTTPS://models.example.com/x.zip", true},
      {"https://127.0.0.1:8443/x.zip", true},
      {"https://[::1]:8443/x.zip", true},
      {"https://user@models.example.com/x.zip", true},
      {"https://models.example.com", true},
      {"https://models.example.com?x=1", true},
      {"https://29/1.0/x.zip", true},  // a host, if an odd one
      {"", false},
      {"29/1.0/e57bd02215cc69d626bb47130ba657cd.zip", false},
      {"beta/9/1.5/105.zip", false},
      {"models.example.com/x.zip", false},
      {"http://models.example.com/x.zip", false},
      {"ftp://models.example.com/x.zip", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///x.zip", false},
      {"https://:443/x.zip", false},
      {"https://user@/x.zip", false},
      {"https://[]/x.zip", false},
      {"https://[::1/x.zip", false},
      {"https:/models.example.com/x.zip", false},
      {"https:models.example.com/x.zip", false},
      {"https://models.example.com:/x.zip", false},
      {"https://models.example.com:99999/x.zip", false},
      {"https://models.example.com:44x/x.zip", false},
      {"https://models.example.com/a b.zip", false},
      {" https://models.example.com/x.zip", false},
      {"https://models.example.com\\@evil.example/x.zip", false},
      {"https://models.example.com/x.zip\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsModelFileDownloadUrl(c.url), c.fetched);
  }
  // Every built-in base forms URLs that are fetched.
  for (int32_t type : {0, 1, 7}) {
    SCOPED_TRACE(type);
    const std::string base =
        DefaultEnvConfig::GetInstance()->GetEndpoints(type).model_download_base;
    // Ties the two halves together: a built-in base that the check refused would leave its
    // environment unable to download.
    EXPECT_TRUE(IsModelFileDownloadUrl(base + "9/1.0/x.zip"));
  }
}

TEST_F(ModelFileRegistryTest, BetaVersionMovesUrlAndZipPath) {
  test::LogCapture log;
  // 105 splits into 105 / 100 = 1 and 105 % 100 = 5, giving "1.5". The undivided number becomes
  // the zip's name.
  ASSERT_TRUE(registry()->ApplyBetaModelVersion(9, 105));
  EXPECT_EQ(log.Count("set model file beta version, id: 9, beta_version: 1.5, "
                      "current_version: 1.0"),
            1);
  const ModelFileInfo info = registry()->GetModelFileInfo(9, 0);
  EXPECT_EQ(info.version, "1.5");
  EXPECT_EQ(info.md5, "105");
  EXPECT_EQ(info.beta_version, "1.5");
  EXPECT_EQ(info.beta_md5, "105");
  // Only the URL gains "beta/". On disk the beta lies in "9/1.5", beside the built-in "9/1.0", so
  // the two never share a directory.
  EXPECT_EQ(info.url, DefaultBase() + "beta/9/1.5/105.zip");
  EXPECT_EQ(info.zip_path, sandbox_.model_files_dir().Append("9/1.5/105.zip"));

  ASSERT_TRUE(registry()->ApplyBetaModelVersion(9, 0));
  EXPECT_EQ(log.Count("reset to default version, id: 9, version: 1.0"), 1);
  // The built-in version and digest were kept in the row while the beta was in force, so a reset
  // brings back the full original URL.
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url,
            DefaultBase() + "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip");
}

TEST_F(ModelFileRegistryTest, BetaVersionMustExceedTheCurrentOne) {
  // The steps form one sequence per id, each starting from the version the step before left, so
  // they can't be reordered. For id 10, 310 gives "3.10" and 305 gives "3.5": minors compare as
  // whole numbers, 5 < 10, where a text or decimal comparison would put 3.5 higher. For id 4, 1199
  // is "11.99" and loses on the major, 11 < 12, despite its large minor.
  struct Step {
    int32_t id;
    int32_t value;
    bool accepted;
    const char* version_after;
  } const kSteps[] = {
      {9, 100, false, "1.0"},  // equal to the built-in version
      {9, 99, false, "1.0"},   // 0.99
      {9, 101, true, "1.1"},
      {9, 101, false, "1.1"},  // compared with the beta version now
      {9, 100, false, "1.1"},
      {9, 200, true, "2.0"},
      {9, -7, true, "1.0"},  // below 1: built-in again
      {9, 100, false, "1.0"},
      {10, 310, true, "3.10"},
      {10, 305, false, "3.10"},  // minor 5 is below minor 10
      {10, 311, true, "3.11"},
      {4, 1200, false, "12.0"},  // built-in "12.0"
      {4, 1199, false, "12.0"},
      {4, 1201, true, "12.1"},
      {4, 1300, true, "13.0"},
      {4, 0, true, "12.0"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(testing::Message() << step.id << " " << step.value);
    EXPECT_EQ(registry()->ApplyBetaModelVersion(step.id, step.value),
              step.accepted);
    // Checked after refused steps as well, since a refusal must leave the version in force
    // unchanged.
    EXPECT_EQ(registry()->GetModelFileInfo(step.id, 0).version,
              step.version_after);
  }
}

TEST_F(ModelFileRegistryTest, RefusalIsLoggedAndLeavesTheRow) {
  // Applied before the capture starts. The second, equal request must then be measured against
  // "1.2", the beta in force, and not against the built-in "1.0".
  ASSERT_TRUE(registry()->ApplyBetaModelVersion(13, 102));
  test::LogCapture log;
  EXPECT_FALSE(registry()->ApplyBetaModelVersion(13, 102));
  EXPECT_EQ(log.Count("beta version must be greater than current version, "
                      "id: 13, beta_version: 1.2, current_version: 1.2"),
            1);
  const ModelFileInfo info = registry()->GetModelFileInfo(13, 0);
  EXPECT_EQ(info.version, "1.2");
  EXPECT_EQ(info.md5, "102");
}

TEST_F(ModelFileRegistryTest, IdsWithoutRowRefuseEverything) {
  test::LogCapture log;
  for (int32_t id : {0, 12, 47, -3}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(registry()->ApplyBetaModelVersion(id, 105));
    // A reset counts as success only for an id that has a row; here it is refused like any other
    // value.
    EXPECT_FALSE(registry()->ApplyBetaModelVersion(id, 0));
    EXPECT_FALSE(registry()->SetUrl(id, "https://example.com/x.zip"));
    EXPECT_EQ(registry()->GetModelFileInfo(id, 0).id, 0);
  }
  // Covers all the calls in the loop: an id without a row yields false or an empty result, with no
  // log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ModelFileRegistryTest, BoundUrlIsKeptBetaOrNot) {
  const std::string bound = "https://mirror.example.com/percepnet.zip";
  ASSERT_TRUE(registry()->SetUrl(9, bound));
  // Source 1 is passed on purpose: once a URL is bound, the environment no longer matters. The zip
  // path is still worked out from the version and digest.
  ModelFileInfo info = registry()->GetModelFileInfo(9, 1);
  EXPECT_EQ(info.url, bound);
  EXPECT_EQ(info.zip_path, sandbox_.model_files_dir().Append(
                               "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip"));

  ASSERT_TRUE(registry()->ApplyBetaModelVersion(9, 103));
  info = registry()->GetModelFileInfo(9, 0);
  // The beta moves the version and the local path but not the bound URL, so the mirror is asked
  // for whichever version is in force.
  EXPECT_EQ(info.url, bound);
  EXPECT_EQ(info.version, "1.3");
  EXPECT_EQ(info.zip_path, sandbox_.model_files_dir().Append("9/1.3/103.zip"));

  // Unbinding does not touch the beta, so the next lookup builds the beta URL and not the built-in
  // one.
  ASSERT_TRUE(registry()->SetUrl(9, ""));
  EXPECT_EQ(registry()->GetModelFileInfo(9, 0).url,
            DefaultBase() + "beta/9/1.3/103.zip");
}

TEST_F(ModelFileRegistryTest, DeleteRemovesTheIdDirectoryOnly) {
  const base::FilePath id_dir = sandbox_.model_files_dir().Append("9");
  const base::FilePath other = sandbox_.model_files_dir().Append("10");
  // A nested directory with files at two depths, so that the deletion has to be recursive to
  // succeed.
  ASSERT_TRUE(base::CreateDirectoryWithParents(id_dir.Append("1.0/sub")));
  ASSERT_TRUE(base::CreateDirectoryWithParents(other));
  ASSERT_EQ(base::WriteFile(id_dir.Append("1.0/sub/a.bin"), "abc", 3), 3);
  ASSERT_EQ(base::WriteFile(id_dir.Append("1.0/x.zip"), "zip", 3), 3);

  DeleteModelFileDirectory(9);
  EXPECT_FALSE(base::PathExists(id_dir));
  // Id 10 must survive the deletion of id 9.
  EXPECT_TRUE(base::DirectoryExists(other));
  // Nothing there: nothing happens.
  DeleteModelFileDirectory(9);
  DeleteModelFileDirectory(31);
  EXPECT_TRUE(base::DirectoryExists(sandbox_.model_files_dir()));
}

TEST_F(ModelFileRegistryTest, WithoutModelFilesDirectoryNothingIsRelative) {
  // No sandbox and no home: the platform has no Documents directory, so
  // there is no model-files directory and paths must not fall back to the
  // working directory.
  ASSERT_TRUE(NuvelaSetSandboxRoot(nullptr));
  // The path registry may hold a model-files directory resolved earlier in the process; it would
  // still be handed out after the sandbox root is gone.
  base::PathRegistry::ClearCacheForTesting();
  ScopedEnvironment home("HOME", nullptr);
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
  const base::FilePath work = sandbox_.temp_dir().Append("work");
  // A decoy: if the missing base became an empty prefix, the directory of id 9 would be the
  // relative path "9", which is exactly this one once the working directory changes.
  ASSERT_TRUE(base::CreateDirectoryWithParents(work.Append("9")));
  base::FilePath old_dir;
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end; "work" itself lies in this test's sandbox.
  ASSERT_TRUE(base::GetCurrentDirectory(&old_dir));
  ASSERT_EQ(chdir(work.value().c_str()), 0);

  EXPECT_TRUE(GetModelFileDirectory(9).empty());
  EXPECT_TRUE(GetModelFileZipPath(9, "1.0", "abc").empty());
  EXPECT_TRUE(registry()->GetModelFileInfo(9, 0).zip_path.empty());
  // With an empty path this must do nothing. Were the path relative, it would delete the decoy
  // checked on the next line.
  DeleteModelFileDirectory(9);
  EXPECT_TRUE(base::DirectoryExists(work.Append("9")));

  ASSERT_EQ(chdir(old_dir.value().c_str()), 0);
}

// Inherits the sandbox and the SetUp of the registry tests, since packages are unpacked into the
// same model-files directory.
class UnzipModelFileTest : public ModelFileRegistryTest {
 protected:
  // Writes to the same "package.zip" on each call, so a test has one current archive and a loop
  // must finish with it before building the next.
  base::FilePath WriteZip(zip::test::ZipArchiveBuilder* builder) {
    const base::FilePath path = sandbox_.temp_dir().Append("package.zip");
    zip::test::WriteArchive(builder, path);
    return path;
  }
};

TEST_F(UnzipModelFileTest, UnpacksIntoNewDirectoryAndKeepsTheZip) {
  zip::test::ZipArchiveBuilder builder;
  builder.AddFile("model.param", "param text");
  // No directory entry for "sub" is added, so the unpacking has to create it from the file's name.
  builder.AddFile("sub/weights.bin", std::string(5000, '\x7f'));
  builder.AddFile("v..2/notes.txt", "dots inside a name are fine");
  const base::FilePath zip_path = WriteZip(&builder);
  // Neither "9" nor "1.0" has been created here, so this also covers making the directory with its
  // parents.
  const base::FilePath dir = sandbox_.model_files_dir().Append("9/1.0");

  ASSERT_TRUE(UnzipModelFile(zip_path, dir));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(dir.Append("model.param"), &text));
  EXPECT_EQ(text, "param text");
  ASSERT_TRUE(base::ReadFileToString(dir.Append("sub/weights.bin"), &text));
  EXPECT_EQ(text, std::string(5000, '\x7f'));
  EXPECT_TRUE(base::PathExists(dir.Append("v..2/notes.txt")));
  EXPECT_TRUE(base::PathExists(zip_path));
}

// These entries have harmless names and are refused for what they are. Files unpacked before the
// refusal may remain, so the test does not ask for an empty directory.
TEST_F(UnzipModelFileTest, RefusedEntriesFailTheUnpacking) {
  struct Case {
    const char* label;
    void (*build)(zip::test::ZipArchiveBuilder*);
  } const kCases[] = {
      {"symbolic link",
       [](zip::test::ZipArchiveBuilder* b) {
         // The link's target is an ordinary file already in the archive, so what fails is the link
         // itself and not a dangling target.
         b->AddFile("a.bin", "a");
         b->AddSymbolicLink("link", "a.bin");
       }},
      {"bad crc",
       [](zip::test::ZipArchiveBuilder* b) {
         zip::test::ZipArchiveBuilder::EntryOptions options;
         // Method 0 stores the bytes uncompressed, and the size of 5 matches "hello". The checksum
         // is then the one thing wrong with the entry.
         options.method = 0;
         options.raw_crc = 0x12345678;
         options.raw_uncompressed_size = 5;
         b->AddFile("a.bin", "hello", options);
       }},
      {"encrypted",
       [](zip::test::ZipArchiveBuilder* b) {
         zip::test::ZipArchiveBuilder::EntryOptions options;
         // Bit 0 of a zip entry's flags marks it as encrypted. The flag alone must be enough to
         // refuse it.
         options.flags = 1;
         b->AddFile("a.bin", "hello", options);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    zip::test::ZipArchiveBuilder builder;
    c.build(&builder);
    const base::FilePath zip_path = WriteZip(&builder);
    // One directory per case, because entries written before a failure stay and could otherwise be
    // mistaken for the next case's output.
    const base::FilePath dir =
        sandbox_.model_files_dir().Append(std::string("9/") + c.label);
    test::LogCapture log;
    EXPECT_FALSE(UnzipModelFile(zip_path, dir));
    EXPECT_EQ(log.Count("unzip failed, from: " + zip_path.value() +
                        ", to: " + dir.value()),
              1);
    EXPECT_FALSE(base::PathExists(dir.Append("link")));
  }
}

TEST_F(UnzipModelFileTest, EntriesNamedOutsideRefuseTheWholeArchive) {
  // "sub/../../escape.bin" goes down one level and up two, ending one above the target. Backslash
  // and drive-letter forms are refused on this platform too, and so is "./escape.bin", although it
  // would land inside.
  const char* const kNames[] = {"../escape.bin", "sub/../../escape.bin",
                                "/escape.bin",   "..\\escape.bin",
                                "C:/escape.bin", "./escape.bin"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    zip::test::ZipArchiveBuilder builder;
    // A good entry comes first, so the empty directory expected below shows that the names are
    // checked before the first file is written, not one by one during unpacking.
    builder.AddFile("model.bin", "m");
    builder.AddFile(name, "x");
    const base::FilePath zip_path = WriteZip(&builder);
    const base::FilePath dir = sandbox_.model_files_dir().Append("9/1.0");
    test::LogCapture log;
    EXPECT_FALSE(UnzipModelFile(zip_path, dir));
    EXPECT_EQ(log.Count("unzip failed, from: " + zip_path.value()), 1);
    // Refused before anything was written.
    EXPECT_TRUE(base::IsDirectoryEmpty(dir));
  }
  EXPECT_FALSE(
      base::PathExists(sandbox_.model_files_dir().Append("escape.bin")));
  // From "9/1.0", a single ".." leads to "9", so this is where "../escape.bin" would have ended
  // up.
  EXPECT_FALSE(
      base::PathExists(sandbox_.model_files_dir().Append("9/escape.bin")));
}

TEST_F(UnzipModelFileTest, DirectoryThatCannotBeMade) {
  zip::test::ZipArchiveBuilder builder;
  builder.AddFile("a.bin", "a");
  const base::FilePath zip_path = WriteZip(&builder);
  const base::FilePath blocker = sandbox_.temp_dir().Append("plain_file");
  // A plain file stands where a parent directory is needed, so creating "plain_file/9/1.0" must
  // fail.
  ASSERT_EQ(base::WriteFile(blocker, "x", 1), 1);
  const base::FilePath dir = blocker.Append("9/1.0");

  test::LogCapture log;
  EXPECT_FALSE(UnzipModelFile(zip_path, dir));
  EXPECT_EQ(log.Count("create directory failed: " + dir.value()), 1);
  // Failing to make the directory has its own message and ends the call there; the general one
  // must not follow it.
  EXPECT_EQ(log.Count("unzip failed"), 0);
}

TEST_F(UnzipModelFileTest, MissingOrCorruptArchive) {
  const base::FilePath dir = sandbox_.model_files_dir().Append("9/1.0");
  const base::FilePath garbage = sandbox_.temp_dir().Append("garbage.zip");
  // Begins with the signature of a zip entry header but has no archive structure behind it, so
  // looking at the first bytes alone would not expose it.
  const std::string bytes = "PK\x03\x04 not a zip";
  ASSERT_EQ(
      base::WriteFile(garbage, bytes.data(), static_cast<int>(bytes.size())),
      static_cast<int>(bytes.size()));
  for (const base::FilePath& zip_path :
       {sandbox_.temp_dir().Append("missing.zip"), garbage}) {
    SCOPED_TRACE(zip_path.value());
    test::LogCapture log;
    EXPECT_FALSE(UnzipModelFile(zip_path, dir));
    EXPECT_EQ(log.Count("unzip failed, from: " + zip_path.value()), 1);
  }
}

// 64 MiB of zeros deflate to about 64 KiB: a 2 MiB limit stops them.
TEST_F(UnzipModelFileTest, ZipBombStopsAtItsLimit) {
  zip::test::ZipArchiveBuilder builder;
  builder.AddFile("model.param", "param text");
  builder.AddFile("weights.bin", std::string(size_t{64} << 20, '\0'));
  const base::FilePath zip_path = WriteZip(&builder);
  int64_t zip_size = 0;
  ASSERT_TRUE(base::GetFileSize(zip_path, &zip_size));
  // Keeps the test meaningful: below 256 KiB, 32 times the package is under 8 MiB, so the 64 MiB
  // of content is sure to pass the limit whatever the exact compressed size.
  ASSERT_LT(zip_size, 256 << 10);
  const base::FilePath dir = sandbox_.model_files_dir().Append("9/1.0");

  test::LogCapture log;
  EXPECT_FALSE(UnzipModelFile(zip_path, dir));
  EXPECT_EQ(1, log.Count("unzip failed, from: " + zip_path.value()));
  // The file that ran over the limit must not be left behind in part. "model.param" is not
  // checked, since entries finished before the failure may stay.
  EXPECT_FALSE(base::PathExists(dir.Append("weights.bin")));
}

TEST_F(UnzipModelFileTest, LimitsAreCheckedBeforeAnythingIsWritten) {
  zip::test::ZipArchiveBuilder builder;
  builder.AddFile("a.bin", "a");
  builder.AddFile("b.bin", "b");
  builder.AddFile("c.bin", "c");
  const base::FilePath zip_path = WriteZip(&builder);
  const base::FilePath dir = sandbox_.model_files_dir().Append("9/1.0");
  // The archive holds three entries of one byte each, so {3, 3} meets both limits exactly and
  // shows that they are inclusive. Zero bytes means no space and has its own message.
  struct Case {
    const char* name;
    ModelUnpackLimits limits;
    bool result;
    const char* line;
  } cases[] = {
      {"within both", {3, 3}, true, nullptr},
      {"no space", {0, 3}, false, "not enough free space to unzip, from: "},
      {"one entry too many", {3, 2}, false, "unzip failed, from: "},
      {"one byte too many", {2, 3}, false, "unzip failed, from: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case unpacked, or the emptiness check would see its files. The
    // first round has nothing to delete, and that must count as success.
    ASSERT_TRUE(base::DeleteFile(dir, true));
    test::LogCapture log;
    EXPECT_EQ(c.result, UnzipModelFile(zip_path, dir, c.limits));
    if (c.line) {
      EXPECT_EQ(1, log.Count(c.line + zip_path.value()));
    }
    // Space and entries are known before the first write.
    if (c.limits.max_bytes == 0 || c.limits.max_entries < 3) {
      EXPECT_TRUE(base::IsDirectoryEmpty(dir));
    }
  }
}

TEST(ModelUnpackLimitsTest, LeastOfCapExpansionAndFreeSpace) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = 1024 * kKiB;
  constexpr uint64_t kGiB = 1024 * kMiB;
  // For 10 MiB, 32 times the size is 320 MiB; with 300 MiB free the reserve leaves 300 - 64 = 236
  // MiB, which wins. For 1 KiB, 32 KiB is raised to 1 MiB, yet with 64 MiB + 10 bytes free only 10
  // remain. In "no overflow", 32 times 2^62 is 2^67, which wraps to 0 in 64 bits and would give 1
  // MiB in place of the cap. Free space below the reserve must give 0, not a wrapped difference.
  struct Case {
    const char* name;
    uint64_t zip_size;
    uint64_t free_bytes;
    uint64_t max_bytes;
  } cases[] = {
      {"32 times the package", 10 * kMiB, 8 * kGiB, 320 * kMiB},
      {"a 64 KiB bomb", 64 * kKiB, 8 * kGiB, 2 * kMiB},
      {"a small package gets 1 MiB", kKiB, 8 * kGiB, kMiB},
      {"an empty package gets 1 MiB", 0, 8 * kGiB, kMiB},
      {"capped at 512 MiB", 100 * kMiB, 8 * kGiB, 512 * kMiB},
      {"16 MiB reaches the cap", 16 * kMiB, 8 * kGiB, 512 * kMiB},
      {"no overflow", uint64_t{1} << 62, uint64_t{1} << 63, 512 * kMiB},
      {"a 300 MiB disk keeps 64 MiB", 10 * kMiB, 300 * kMiB, 236 * kMiB},
      {"the floor too stays in the free space", kKiB, 64 * kMiB + 10, 10},
      {"free space at the reserve", 10 * kMiB, 64 * kMiB, 0},
      {"free space below the reserve", 10 * kMiB, kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelUnpackLimits limits =
        GetModelUnpackLimits(c.zip_size, c.free_bytes);
    EXPECT_EQ(c.max_bytes, limits.max_bytes);
    // The entry limit does not depend on the package size or the free space.
    EXPECT_EQ(1024u, limits.max_entries);
  }
}

TEST(ParseModelVersionTest, LeadingIntegersAroundTheFirstDot) {
  struct Case {
    const char* text;
    int32_t major;
    int32_t minor;
  } const kCases[] = {
      {"1.0", 1, 0},   {"12.10", 12, 10}, {"3.5", 3, 5}, {"1.2.3", 1, 2},
      {".7", 0, 7},    {"4.", 4, 0},      {"a.b", 0, 0}, {"2x.3y", 2, 3},
      {"-1.5", -1, 5}, {"7", -9, -9},     {"", -9, -9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No case parses to -9, so finding it afterwards means the output was not written. That
    // separates "7" and "", which have no dot and leave both alone, from "a.b", which has one and
    // stores 0 for each side.
    int32_t major = -9;
    int32_t minor = -9;
    ParseModelVersion(c.text, &major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

// Lookups racing with beta changes see either the built-in row or the beta
// row, never half of each.
TEST_F(ModelFileRegistryTest, ConcurrentLookupsSeeWholeRows) {
  const std::string base = DefaultBase();
  const std::string plain = base + "9/1.0/e57bd02215cc69d626bb47130ba657cd.zip";
  const std::string beta = base + "beta/9/1.5/105.zip";
  // Keeps the log lines of the 300 version changes below in the capture.
  test::LogCapture quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // The lambda captures by reference, so the threads must be joined before the strings and
    // atomics declared above go out of scope.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const ModelFileInfo info = registry()->GetModelFileInfo(9, 0);
        const bool is_plain = info.version == "1.0" &&
                              info.md5 == "e57bd02215cc69d626bb47130ba657cd" &&
                              info.url == plain;
        const bool is_beta =
            info.version == "1.5" && info.md5 == "105" && info.url == beta;
        // A mix such as version "1.5" with the built-in digest matches neither set and is counted.
        // The main thread judges the total once the readers are done.
        if (!is_plain && !is_beta)
          torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Even rounds apply 105 and odd ones reset, so 105 is compared with "1.0" each time and
    // accepted; the last round, 299, leaves the built-in row. The check is non-fatal because
    // returning early would destroy threads not yet joined, which terminates the process.
    EXPECT_TRUE(registry()->ApplyBetaModelVersion(9, i % 2 ? 0 : 105));
  }
  // Must precede the joins: the readers loop until they see the flag, so join() would otherwise
  // never return.
  stop.store(true);
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace nuvela
