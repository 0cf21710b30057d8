/*
 * Runs a loopback server whose handler appends each request body to one process-wide list, which
 * the readers copy out under the same mutex. Nothing arrives until the routing call has succeeded.
 * The list is never cleared, so a count to wait for is a total since the process began.
 */
#include "sdk/voxcore/data_report/test/local_quality_service.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/http/test/test_http_server.h"

namespace nuvela {
namespace test {
namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> bodies;
};

Received* GetReceived() {
  // Never deleted, so a request handled during process exit still finds a live mutex.
  static Received* const received = new Received();
  return received;
}

}  // namespace

bool RouteQualityReportsToLoopback() {
  static std::once_flag once;
  static bool ready = false;
  // Concurrent callers wait here for the first one; a failed start is not tried again.
  std::call_once(once, [] {
    // Lives as long as the process: the report channel keeps its URL.
    auto* server = new TestHttpServer();
    server->SetHandler([](const RecordedRequest& request) {
      Received* received = GetReceived();
      {
        std::lock_guard<std::mutex> hold(received->mutex);
        // Stored before the reply is returned, so a sender that has its answer can rely on the
        // body being listed.
        received->bodies.push_back(request.body);
      }
      received->arrived.notify_all();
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

std::vector<std::string> QualityReports() {
  Received* received = GetReceived();
  std::lock_guard<std::mutex> hold(received->mutex);
  return received->bodies;
}

std::vector<std::string> WaitForQualityReports(size_t count) {
  Received* received = GetReceived();
  std::unique_lock<std::mutex> hold(received->mutex);
  // A timeout is not reported: the list may then be shorter than |count|.
  received->arrived.wait_for(hold, std::chrono::seconds(60), [&] {
    return received->bodies.size() >= count;
  });
  return received->bodies;
}

}  // namespace test
}  // namespace nuvela
