// What an application reaches through the public experimental API cannot
// turn certificate checking off: the keys that used to do it are written
// to the configuration centre like any other, and both clients still
// refuse a server whose authority nobody trusts.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/http/http_client.h"
#include "nuvela_base/http/test/loopback_only_names.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"
#include "sdk/zub/ptt/websockets/test/fake_websocket_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"
#include "sdk/zub/ptt/websockets/websockets_client.h"

namespace nuvela {
namespace {

test::PrivateHome g_home;

// The keys that switched TLS off before, by name: nothing defines them
// any more, which is the point.
constexpr char kOldHttpSwitch[] = "Nuvela.Network.http.allow.insecure";
constexpr char kOldWebsocketSwitch[] =
    "Nuvela.Network.websocket.allow.insecure";

// Waits for one value set from another thread.
template <typename T>
class Outcome {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!value_) {
      value_ = std::make_unique<T>(std::move(value));
      changed_.notify_all();
    }
  }
  // False when nothing came within a minute.
  bool Wait(T* value) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, std::chrono::seconds(60),
                           [&] { return value_ != nullptr; }))
      return false;
    *value = *value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<T> value_;
};

class FirstEvent : public WebsocketsClientObserver {
 public:
  void OnWebSocketEvent(int32_t code, std::string) override {
    outcome.Set(code);
  }
  Outcome<int32_t> outcome;
};

TEST(TlsSwitchTest, PublicExperimentalApiCannotTurnCertificateCheckingOff) {
  test::LoopbackOnlyNames::Install();
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  const std::string json =
      std::string("{\"api\":\"setPrivateConfig\",\"params\":{\"configs\":[") +
      "{\"key\":\"" + kOldHttpSwitch + "\",\"value\":1}," +
      "{\"key\":\"" + kOldWebsocketSwitch + "\",\"value\":1}]}}";
  asr->CallExperimentalAPI(json.c_str());
  // The public path did write them.
  ASSERT_EQ(1, GetConfigInt(kOldHttpSwitch, 0));
  ASSERT_EQ(1, GetConfigInt(kOldWebsocketSwitch, 0));

  // Servers whose authority is in no trust store of this process.
  test::TestCertificateAuthority stranger(" stranger");
  ASSERT_TRUE(stranger.IsValid());

  test::TestServerCertificate http_certificate = stranger.Issue("localhost");
  test::TestHttpServer https;
  ASSERT_TRUE(https.Start(&http_certificate));
  {
    std::unique_ptr<HttpClient> client = CreateHttpClient(HttpClientConfig());
    Outcome<int32_t> status;
    HttpRequest request;
    request.url = https.LocalhostUrl("/report");
    request.method = "POST";
    request.body = SharedByteBuffer::FromString("secret");
    ASSERT_GT(client->SendOnce(
                  request,
                  base::BindOnce(
                      [](Outcome<int32_t>* status, HttpResultType,
                         const HttpRequest*,
                         std::unique_ptr<HttpResponse> response) {
                        status->Set(response->status_code);
                      },
                      &status)),
              0);
    int32_t code = 0;
    ASSERT_TRUE(status.Wait(&code));
    EXPECT_EQ(1010, code);
  }
  EXPECT_EQ(0u, https.RequestCount());

  test::FakeWebSocketServer wss(stranger.Issue("localhost"));
  ASSERT_TRUE(wss.Start());
  wss.GreetOnUpgrade("{\"code\":0}", 0);
  {
    auto observer = std::make_shared<FirstEvent>();
    std::shared_ptr<WebsocketsClient> client = CreateWebsocketsClient();
    client->Init();
    client->SetObserver(observer);
    WebsocketsUrl url;
    url.host = "localhost";
    url.port = wss.port();
    url.path = "/asr";
    ASSERT_EQ(0, client->Connect(url, WebsocketsOptions{10, 10, 0}));
    int32_t event = -1;
    ASSERT_TRUE(observer->outcome.Wait(&event));
    EXPECT_EQ(kWebsocketsEventError, event);
    client->Uninit();
  }
  // The server counts the refused handshake once its connection ends.
  EXPECT_TRUE(wss.WaitForConnectionsEnded(1));
  EXPECT_TRUE(wss.requests().empty());
  EXPECT_EQ(1, wss.tls_failures());

  ZRRealtimeASRDestroy(asr);
  ResetConfig(kOldHttpSwitch, kMemory);
  ResetConfig(kOldWebsocketSwitch, kMemory);
  // The destroyed session's teardown on "nuvela_main" ends before exit.
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

}  // namespace
}  // namespace nuvela
