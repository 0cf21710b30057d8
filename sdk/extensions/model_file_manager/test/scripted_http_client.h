// ScriptedHttp (tests only): HttpClients whose transfers the test plays by
// hand. Every client made by Factory() records its SendRepeat calls here;
// the test then delivers the events of a request, on its own thread, as
// the real client would: the head first, each chunk, then the end or one
// failure.
//
//   test::ScriptedHttp http;
//   auto downloader = ModelFileDownloader::Create(&delegate, queue,
//                                                 http.Factory());
//   downloader->Download(9, 0);
//   queue->RunUntilIdle();
//   int64_t id = http.last().id;         // the GET just sent
//   http.Serve(id, zip_bytes, 16384);    // head 200, chunks, end
//   http.Fail(id);                       // or: one transport failure
//
// Nothing is delivered for a request that was cancelled or whose client
// was destroyed, matching the real client's contract.
//
// Threading: any thread; callbacks run on the thread that delivers.
#ifndef SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCRIPTED_HTTP_CLIENT_H_
#define SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCRIPTED_HTTP_CLIENT_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/http/http_client.h"
#include "sdk/extensions/model_file_manager/model_file_downloader.h"

namespace nuvela {
namespace test {

class ScriptedHttp {
 public:
  struct Sent {
    int64_t id = 0;
    std::string url;
    std::string method;
    bool cancelled = false;
  };

  ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;
  ~ScriptedHttp();

  HttpClientFactory Factory();
  // Called inside each SendRepeat, before it returns.
  void set_on_send(std::function<void(const HttpRequest&)> on_send);

  std::vector<Sent> sent() const;
  // The latest request sent; a default Sent when none was.
  Sent last() const;
  int clients_made() const;

  // The head with |status| (no body).
  void Head(int64_t id, int32_t status);
  void Chunk(int64_t id, const std::string& bytes);
  void Complete(int64_t id);
  // One transport failure (1008: connection lost).
  void Fail(int64_t id, int32_t status = 1008);
  // Head 200, |body| in |chunk|-byte pieces, then the end.
  void Serve(int64_t id, const std::string& body, size_t chunk = 16384);

  struct State;

 private:
  void Deliver(int64_t id,
               HttpResultType event,
               int32_t status,
               const std::string& bytes);

  std::shared_ptr<State> state_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_EXTENSIONS_MODEL_FILE_MANAGER_TEST_SCRIPTED_HTTP_CLIENT_H_
