// LocalSynthesisService: a stand-in for the online synthesis service on
// loopback, for the public-interface tests, the benchmark and the demo's
// check. It answers each request with server-sent events carrying one
// Ogg Opus stream (libopus): a 440 Hz tone of kMsPerCharacter per character
// of the request's "Text" (at least one 20 ms packet), cut into events of
// kEventBytes.
//
//   test::LocalSynthesisService service;
//   ASSERT_TRUE(service.Start());
//   service.ConfigureProcess();        // this process's engines use it
//   // or, for another process: service.port(), service.ca_file()
//   ...
//   test::LocalSynthesisService::RestoreProcess();
//
// Threading: Start, Stop and the accessors from one thread; requests are
// answered on the server's threads.
#ifndef SDK_VOXCORE_TTS_TEST_LOCAL_SYNTHESIS_SERVICE_H_
#define SDK_VOXCORE_TTS_TEST_LOCAL_SYNTHESIS_SERVICE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace test {

class LocalSynthesisService {
 public:
  static constexpr int kMsPerCharacter = 80;
  static constexpr int kPacketMs = 20;
  static constexpr int kPreSkip = 312;
  static constexpr size_t kEventBytes = 2000;

  LocalSynthesisService();
  LocalSynthesisService(const LocalSynthesisService&) = delete;
  LocalSynthesisService& operator=(const LocalSynthesisService&) = delete;
  ~LocalSynthesisService();

  // Listens on 127.0.0.1 (at |port|, or a free port when it is 0) with a
  // certificate of a fresh authority, whose certificate goes to ca_file().
  // False when any step fails.
  bool Start(uint16_t port = 0);
  void Stop();

  uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>".
  std::string host() const;
  const std::string& ca_file() const { return ca_file_; }

  // Points this process's online synthesis engines at the service and
  // trusts its authority.
  void ConfigureProcess() const;
  static void RestoreProcess();

  // The "Text" of every request so far, in arrival order.
  std::vector<std::string> texts();
  // The whole body of every request so far.
  std::vector<std::string> bodies();

  // UTF-8 characters of |text| (bytes that do not continue a sequence).
  static size_t Characters(const std::string& text);
  // The Ogg Opus stream that answers |text|.
  static std::string StreamFor(const std::string& text);
  // Samples per channel (48 kHz, mono) that answer decodes to.
  static size_t DecodedSamples(const std::string& text);
  // That answer as libopus decodes its packets, less the pre-skip: what a
  // client that plays it whole must hand over.
  static std::vector<int16_t> ReferencePcm(const std::string& text);

 private:
  TestReply Answer(const RecordedRequest& request);

  TestCertificateAuthority authority_{" local synthesis"};
  base::ScopedTempDir dir_;
  std::string ca_file_;
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> bodies_;
  // Last, so that its threads end before the rest goes.
  TestHttpServer server_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_TTS_TEST_LOCAL_SYNTHESIS_SERVICE_H_
