// PackageServer (tests only): an HTTPS server on 127.0.0.1 that serves a
// tree of model packages by path, trusted through a run-time test CA that
// it hands to the HTTP client (the config key kHttpCaFileKey).
//
//   test::PackageServer server(sandbox_dir);
//   ASSERT_TRUE(server.Start());
//   server.AddFile("/9/1.0/<md5>.zip", zip_bytes);
//   server.Script("/9/1.0/<md5>.zip", {ServerError("oops"), Reset(10)});
//   // two failed transfers, then the file; base_url() ends with "/"
//   server.RequestCount("/9/1.0/<md5>.zip");   // 3 after the third GET
//
// A scripted reply is used once, in order, before the path falls back to
// its file (200) or to 404. Paths may be set before or after Start, from
// the test's thread; replies are served on the server's threads.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_PACKAGE_SERVER_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_PACKAGE_SERVER_H_

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {

// 500 with an HTML body.
TestReply ServerError(const std::string& body);
// 200 announcing |body| whole, cut after |bytes| bytes.
TestReply ResetAfter(const std::string& body, size_t bytes);
// 200 sending |body| in |chunk| byte pieces, |delay_ms| apart.
TestReply SlowChunks(const std::string& body, size_t chunk, int delay_ms);

class PackageServer {
 public:
  // The CA's certificate is written into |work_dir|.
  explicit PackageServer(const base::FilePath& work_dir);
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;
  // Stops the server and drops the CA setting.
  ~PackageServer();

  // Starts HTTPS for "localhost" and makes the client trust its CA.
  bool Start();

  void AddFile(const std::string& path, const std::string& bytes);
  // Appends |replies| to the path's script.
  void Script(const std::string& path, std::vector<TestReply> replies);

  // "https://localhost:<port>/".
  std::string base_url() const;
  size_t RequestCount(const std::string& path) const;
  size_t RequestCount() const { return server_.RequestCount(); }

 private:
  TestReply Serve(const RecordedRequest& request);

  const base::FilePath ca_path_;
  TestCertificateAuthority ca_;
  TestServerCertificate certificate_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<TestReply>> scripts_;
  // Last member: stopped first, while the maps it reads still exist.
  TestHttpServer server_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_PACKAGE_SERVER_H_
