// How close the NTP time manager's offset comes to the offset the loopback
// responder serves, over 50 whole sync cycles per offset (+1.5 s, -250 ms,
// +37 ms), against python3-ntplib querying the same responder 50 times.
// Counters: the median |estimate - served offset| in µs of each, and their
// ratio (manager / ntplib).
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>

#include <math.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bind.h"
#include "base/location.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/ntp/ntp_time_manager_impl.h"
#include "nuvela_base/ntp/test/ntp_name_table.h"
#include "nuvela_base/ntp/test/ntp_test_responder.h"

namespace {

constexpr int kCycles = 50;

// Lets the benchmark thread sleep until a sync result is reported. |done_| stays set, so a result
// that arrives before Wait() is not lost.
class WaitingObserver : public nuvela::NtpSyncObserver {
 public:
  void OnNtpSyncFinished(int32_t result,
                         const std::string&,
                         const net::IpEndpoint&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    result_ = result;
    done_ = true;
    changed_.notify_all();
  }
  int32_t Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate guards against spurious wakeups. After 30 s without a result Wait() gives -2,
    // which the caller treats like a failed sync.
    changed_.wait_for(hold, std::chrono::seconds(30), [&] { return done_; });
    return done_ ? result_ : -2;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  int32_t result_ = -2;
};

// Sorts its own copy. An even count takes the upper of the two middle values: 50 values give index
// 25, the 26th smallest. An empty list gives -1.
double Median(std::vector<double> values) {
  if (values.empty())
    return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<double> NtplibErrors(uint16_t port, int64_t offset_us) {
  // One Python process makes all the queries and prints one error per line. ntplib reports
  // seconds, hence the 1e6: a reading of 1.500040 against a served 1500000 µs prints about 40.
  const std::string command =
      "/usr/bin/python3 -c \"import ntplib\nc=ntplib.NTPClient()\n"
      "for i in range(" +
      std::to_string(kCycles) +
      "):\n"
      "  print(abs(c.request('127.0.0.1', port=" +
      std::to_string(port) + ", timeout=5).offset*1e6 - (" +
      std::to_string(offset_us) + ")))\"";
  std::vector<double> errors;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return errors;
  char line[128];
  // A script that stops early leaves a shorter or empty list, not an error.
  while (fgets(line, sizeof(line), pipe))
    errors.push_back(atof(line));
  pclose(pipe);
  return errors;
}

void BM_NtpAccuracy(benchmark::State& state) {
  const int64_t offset_us = state.range(0);
  nuvela::test::NtpTestResponder server(AF_INET);
  nuvela::test::NtpReplyScript script;
  script.offset_us = offset_us;
  server.SetDefault(script);
  nuvela::test::NtpNameTable names(
      nuvela::test::NtpNameTable::Table{{"time.test", {"127.0.0.1"}}});
  std::vector<double> errors;
  // Which way the estimate leans: a lean is an asymmetry of the client's
  // own stamps, spread is the machine's noise.
  std::vector<double> signed_errors;
  std::vector<double> ntplib;
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      // Each cycle builds its own manager, so the 50 errors come from 50 separate syncs.
      nuvela::NtpTimeManagerSettings settings;
      settings.time_server_host = [] { return std::string("time.test"); };
      settings.port = server.endpoint().port();
      auto manager = std::make_unique<nuvela::NtpTimeManagerImpl>(settings);
      auto observer = std::make_shared<WaitingObserver>();
      // Registered before GetNtpTimeUs(), so that even a quick finish reaches the observer.
      manager->AddObserver(observer);
      manager->GetNtpTimeUs();
      if (observer->Wait() != nuvela::kNtpSyncSuccess) {
        state.SkipWithError("a sync cycle did not succeed");
        return;
      }
      errors.push_back(
          std::abs(static_cast<double>(manager->offset_us() - offset_us)));
      signed_errors.push_back(
          static_cast<double>(manager->offset_us() - offset_us));
      manager->Stop();
      // Let the runner finish with this manager before it goes.
      std::mutex m;
      std::condition_variable c;
      bool flushed = false;
      // The task gets bare pointers to locals of this loop pass, so the pass must not end before
      // the task has run.
      nuvela::GetDispatchQueue(701, -1, {})
          ->PostTask(FROM_HERE, base::BindOnce(
                                    [](std::mutex* m,
                                       std::condition_variable* c, bool* f) {
                                      std::lock_guard<std::mutex> hold(*m);
                                      *f = true;
                                      // Notifying under the lock keeps the waiter from returning,
                                      // and so from destroying |c|, while notify_all() is still
                                      // running.
                                      c->notify_all();
                                    },
                                    &m, &c, &flushed));
      std::unique_lock<std::mutex> hold(m);
      // There is no time limit here: leaving early would let the task write to locals that are
      // gone.
      c.wait(hold, [&] { return flushed; });
    }
    // Runs after the manager's cycles, so the two clients do not compete for the responder.
    ntplib = NtplibErrors(server.endpoint().port(), offset_us);
  }
  const double ours = Median(errors);
  const double theirs = Median(ntplib);
  state.counters["median_err_us"] = ours;
  state.counters["median_signed_err_us"] = Median(signed_errors);
  state.counters["ntplib_median_err_us"] = theirs;
  // Below 1 the manager came closer than ntplib. -1 means there is nothing to divide by: ntplib
  // gave no values, so its median is -1, or its median error was 0.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : -1;
}
// One iteration is enough because the 50 cycles run inside it. Wall time is reported, which
// includes the waits for other threads that this thread's CPU time would leave out.
BENCHMARK(BM_NtpAccuracy)
    ->Arg(1500000)
    ->Arg(-250000)
    ->Arg(37000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
