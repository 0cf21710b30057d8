/*
 * Runs one loopback HTTP server for the process and points the end-report URL at it. Its handler
 * counts each request in an atomic, which LocalReportCount reads from any thread.
 */
#include "sdk/voxcore/c_interface/test/local_report_sink.h"

#include <atomic>
#include <mutex>
#include <string>

#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace test {
namespace {

std::atomic<int> g_reports{0};

}  // namespace

bool SendReportsToLocalSink() {
  static std::once_flag once;
  static bool ready = false;
  // Concurrent first callers wait here for the one setup, and later ones get its stored result; a
  // failed setup is not tried again.
  std::call_once(once, [] {
    // Lives as long as the process: the report channel keeps its URL.
    auto* server = new TestHttpServer();
    server->SetHandler([](const RecordedRequest&) {
      g_reports.fetch_add(1);
      TestReply reply;
      reply.body = R"({"bytes_errinfo":"success"})";
      return reply;
    });
    if (!server->Start())
      return;
    const std::string json =
        R"({"mova_env":{"end_report":")" + server->Url("/quality") + R"("}})";
    ready = MovaEnvConfig::GetInstance()->SwitchEnvByAPI(0, json.c_str()) == 0;
  });
  return ready;
}

int LocalReportCount() {
  return g_reports.load();
}

}  // namespace test
}  // namespace nuvela
