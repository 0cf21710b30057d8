// Sample accounting of a recognition session through network trouble: 60 s
// of the numbered 16 kHz signal fed in real time (denoise off) while the
// local recognition server replies 4008, 5000 and a non-JSON frame, refuses
// connections, withholds pongs, closes abruptly (also in the middle of a
// frame) and stays away for 7 s. Every fed sample must be accounted for:
// received once over all connections, dropped by the 5 s buffer cap, or
// written to the socket of a connection the server had already closed;
// none lost beyond those, none duplicated. The session counts a sample sent
// only once the socket wrote it.
//
// The counters are sample counts, not times; the run takes about 65 s of
// real time (the session's own waits are the real ones).
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "sdk/voxcore/asr/test/asr_test_server.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/asr/test/zr_realtime_asr_impl_test_peer.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::AsrTestServer;

class CountingListener : public IRealtimeASRListener {
 public:
  // The callbacks arrive on the main dispatch queue while the benchmark thread polls the counters
  // through WaitUntil(), hence the atomics below.
  void OnStarted(const std::string&) override { ++started; }
  void OnMessage(const ASRMessage&) override {}
  void OnStopped() override { ++stopped; }
  void OnError(int32_t code, const std::string&) override {
    ++errors;
    last_error = code;
  }
  void OnVolume(int32_t) override {}

  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> errors{0};
  std::atomic<int> last_error{0};
};

// One disturbance of the session. The feeding loop runs action on its own thread, just before it
// feeds the first chunk of second at_second.
struct ScriptStep {
  int at_second;
  const char* what;
  std::function<void(AsrTestServer*)> action;
};

// Feeds the numbered signal while the script disturbs the connection, then balances what the
// server recorded against the session's own counts. The server must be started before
// ConfigureSessions(), which reads its port, and the session started after that, because it reads
// the settings when it connects.
void BM_SampleAccountingThroughTrouble(benchmark::State& state) {
  constexpr int kSeconds = 60;
  constexpr int64_t kTotal = int64_t{kSeconds} * 16000;
  for (auto _ : state) {
    AsrTestServer server;
    if (!server.Start()) {
      state.SkipWithError("server did not start");
      return;
    }
    server.ConfigureSessions();
    auto listener = std::make_shared<CountingListener>();
    auto session = std::make_shared<ZRRealtimeASRImpl>();
    // Denoising would change the sample values, and the tally recognises each sample by its value.
    session->CallExperimentalAPI(
        "{\"api\":\"setExtraParams\",\"params\":{\"clientDenoiseStrategy\":0,"
        "\"clientTypingStepIntervalMs\":0}}");
    session->SetListener(listener);
    ASRStartParams params;
    params.sdk_app_id = "1400000001";
    params.user_sig = "sig";
    params.voice_id = "bench";
    params.enable_custom_capture = true;
    session->Start(params);
    // Feeding begins after OnStarted(), so the script's seconds count from an established session.
    server.WaitUntil([&] { return listener->started.load() >= 1; });

    // The steps must stay sorted by at_second, because the loop only looks at the next one. Pongs
    // stay away from second 33 to 46: these 13 s outlast the default receive time-out of 10 s.
    const ScriptStep script[] = {
        {5, "4008",
         [](AsrTestServer* s) {
           s->Send(AsrTestServer::ErrorJson(4008, "rate"));
         }},
        {12, "5000",
         [](AsrTestServer* s) {
           s->Send(AsrTestServer::ErrorJson(5000, "busy"));
         }},
        {19, "non-JSON", [](AsrTestServer* s) { s->Send("<html>"); }},
        {26, "refusals and abrupt close",
         [](AsrTestServer* s) {
           // Refusal is switched on before the close, so that no reconnection attempt can get
           // through in between.
           s->RefuseConnections(true);
           s->CloseAbruptly();
         }},
        {30, "refusals end",
         [](AsrTestServer* s) { s->RefuseConnections(false); }},
        {33, "pongs withheld",
         [](AsrTestServer* s) { s->WithholdPongs(true); }},
        {46, "pongs back", [](AsrTestServer* s) { s->WithholdPongs(false); }},
        {47, "close mid-frame",
         [](AsrTestServer* s) {
           // The text stops inside its JSON object and the close follows at once, so the rest
           // never arrives.
           s->websocket_server().SendRaw(test::FakeWebSocketServer::EncodeFrame(
               test::FakeWebSocketServer::kText, "{\"code\":0", true, 4000));
           s->CloseAbruptly();
         }},
        {49, "abrupt close", [](AsrTestServer* s) { s->CloseAbruptly(); }},
        {51, "outage starts",
         [](AsrTestServer* s) {
           // From here to second 58 the signal grows by 7 * 16000 = 112000 samples, more than the
           // 80000 that 5 s of buffer can hold, so this outage exercises the cap.
           s->RefuseConnections(true);
           s->CloseAbruptly();
         }},
        {58, "outage ends",
         [](AsrTestServer* s) { s->RefuseConnections(false); }},
    };
    size_t next_step = 0;

    // Real time: one 20 ms chunk per tick.
    auto start = std::chrono::steady_clock::now();
    // 960000 samples in chunks of 320 make 3000 rounds. Each tick is computed from start rather
    // than from the previous tick, so one late round does not delay the ones after it.
    for (int64_t chunk = 0; chunk * 320 < kTotal; ++chunk) {
      std::this_thread::sleep_until(start +
                                    std::chrono::milliseconds(20 * chunk));
      // 50 chunks of 20 ms make a second: chunk 250 is the first of second 5 and triggers the 4008
      // reply.
      int second = static_cast<int>(chunk / 50);
      // A loop rather than a single test, so that several steps that are due together run in order
      // in the same round.
      while (next_step < std::size(script) &&
             script[next_step].at_second <= second) {
        script[next_step].action(&server);
        ++next_step;
      }
      std::vector<int16_t> pcm = test::MakeNumberedSignal(chunk * 320, 320);
      session->FeedPcmData(pcm.data(), pcm.size(), 16000, 1);
    }
    session->Stop();
    // The limit is twice the session's default 5 s wait for the final reply, so a stop that ends
    // by that time-out is still seen.
    server.WaitUntil([&] { return listener->stopped.load() >= 1; },
                     std::chrono::milliseconds(10000));

    AsrSampleCounts counts;
    // The counts are read on the main queue, so the read does not run alongside the session's work
    // there. The session and counts are locals that must outlive the task.
    test::RunAndWait(GetMainDispatchQueue().get(),
                     base::BindOnce(
                         [](ZRRealtimeASRImpl* s, AsrSampleCounts* out) {
                           *out = ZRRealtimeASRImplTestPeer::Counts(*s);
                         },
                         session.get(), &counts));
    test::NumberedTally tally(kTotal);
    // A copy of the server's record. Each connection's audio is joined into one run of bytes
    // before it is tallied, so frame borders do not matter.
    std::vector<AsrTestServer::Connection> connections = server.connections();
    for (const AsrTestServer::Connection& c : connections)
      tally.Add(c.AudioBytes());
    // Samples the session counted as sent but the server never recorded. Silence is subtracted
    // because the session adds it itself and it is no part of the fed signal.
    int64_t into_closed = counts.sent - tally.received() - tally.silence();
    // What no other term explains. With 880000 unique samples received, 70000 dropped, 9900
    // written into closed connections and 100 left at reset, 960000 leaves 0.
    int64_t lost = kTotal - tally.unique() - counts.dropped_by_cap -
                   into_closed - counts.reset;

    state.counters["fed"] = static_cast<double>(kTotal);
    state.counters["appended"] = static_cast<double>(counts.appended);
    state.counters["received"] = static_cast<double>(tally.unique());
    state.counters["duplicated"] = static_cast<double>(tally.duplicated());
    state.counters["dropped_by_cap"] =
        static_cast<double>(counts.dropped_by_cap);
    state.counters["into_closed"] = static_cast<double>(into_closed);
    state.counters["reset_remainder"] = static_cast<double>(counts.reset);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["connections"] = static_cast<double>(connections.size());
    state.counters["errors"] = listener->errors.load();
    printf(
        "fed %lld, received %lld over %zu connections, duplicated %lld, "
        "dropped by the 5 s cap %lld, written into closed connections "
        "%lld, left at reset %lld, silence %lld, lost %lld, out of order "
        "%s, errors reported %d, stopped %d\n",
        static_cast<long long>(kTotal), static_cast<long long>(tally.unique()),
        connections.size(), static_cast<long long>(tally.duplicated()),
        static_cast<long long>(counts.dropped_by_cap),
        static_cast<long long>(into_closed),
        static_cast<long long>(counts.reset),
        static_cast<long long>(tally.silence()), static_cast<long long>(lost),
        tally.in_order() ? "no" : "yes", listener->errors.load(),
        listener->stopped.load());
    // A negative value fails too: it would mean that some samples were counted under two terms.
    if (lost != 0 || tally.duplicated() != 0)
      state.SkipWithError("samples lost or duplicated");
    // Dropping this reference need not destroy the session at once, as others may still hold it.
    // The wait lets it go before the settings are restored and the server is destroyed.
    std::weak_ptr<ZRRealtimeASRImpl> weak = session;
    session.reset();
    server.WaitUntil([&] { return weak.expired(); });
    AsrTestServer::RestoreSessions();
  }
}
// One iteration already takes over a minute. Real time is reported because the thread mostly
// sleeps, which CPU time would not show.
BENCHMARK(BM_SampleAccountingThroughTrouble)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
