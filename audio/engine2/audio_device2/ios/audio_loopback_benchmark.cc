// Throughput of the broadcast-extension tunnel over the socket file, from an
// extension thread writing frames to where the application hands them on:
// - BM_PlainUnixSocket/N: the baseline, a plain Unix-socket write of the
//   same frames (8-byte header and N-byte body) and a read of exactly each
//   header and body on another thread;
// - BM_TunnelVideo: 256 KiB video frames to a video delegate of the
//   ReplayKit application object;
// - BM_TunnelAudio: 10 ms of 48 kHz stereo (1920 bytes) through the
//   application object and the loopback recorder to its sink, with the
//   per-packet latency (send to sink) as p50 and p99 counters in µs.
// Each iteration sends a batch of frames and waits until the last arrived.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine2/audio_device2/ios/audio_loopback_recorder.h"
#include "nuvela_base/apple/ios_replaykit/test/fake_broadcast_extension.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_path_utilities.h"

namespace {

constexpr char kAppId[] = "com.nuvela.bench";
constexpr char kGroup[] = "group.com.nuvela.bench";
constexpr size_t kVideoFrame = 256 * 1024;
constexpr size_t kAudioPacket = 1920;
// The sender may have up to this many frames under way before it waits, so latencies include time
// spent queued behind earlier frames of the batch.
constexpr int kBatch = 64;

// Send and arrival are stamped in the same process from one monotonic clock, so their difference
// is a true duration.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A sandbox of its own, removed at the end.
class Sandbox {
 public:
  // mkdtemp writes the final name into the pattern itself, hence the writable buffer. path_ is set
  // only when both the directory and the sandbox root were set up.
  Sandbox() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/tunnelbenchXXXXXX";
    if (mkdtemp(&pattern[0]) && NuvelaSetSandboxRoot(pattern.c_str()))
      path_ = pattern;
  }
  ~Sandbox() {
    NuvelaSetSandboxRoot(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Counts arrivals; records latencies stamped in the first 8 payload bytes.
struct Arrivals {
  // Runs on the receiving thread. The stamp is copied out with memcpy because the payload need not
  // be aligned for an int64_t.
  void Add(const uint8_t* payload, size_t size) {
    int64_t sent = 0;
    if (size >= sizeof(sent))
      memcpy(&sent, payload, sizeof(sent));
    // Taken before the lock, so waiting for the mutex does not count as latency.
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> hold(mutex);
    latencies_us.push_back(static_cast<double>(now - sent) / 1000.0);
    ++count;
    changed.notify_all();
  }
  // |n| is the total since the start, not the size of one batch: count is not reset, so the second
  // iteration waits for 128.
  void WaitFor(int64_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int64_t count = 0;
  std::vector<double> latencies_us;
};

class Sink : public nuvela::AudioCaptureDataSink {
 public:
  explicit Sink(Arrivals* arrivals) : arrivals_(arrivals) {}
  void OnCaptureData(int32_t, int32_t, const void* buffer, int32_t length,
                     int32_t, const void*) override {
    arrivals_->Add(static_cast<const uint8_t*>(buffer), static_cast<size_t>(length));
  }

 private:
  Arrivals* arrivals_;
};

// The application object connected to an extension over the socket file.
struct Tunnel {
  // Identity and groups are set before the application object is created, and the extension
  // observes the listen notification before Connect can cause it, so it cannot be missed. Declare
  // a Sandbox ahead of a Tunnel: destruction runs in reverse, and the tunnel must be gone before
  // its directory is removed.
  Tunnel() {
    NuvelaSetMainBundleInfo("CFBundleIdentifier", kAppId);
    NuvelaSetApplicationGroups({kGroup});
    app = VoxCore_ZRReplayKitApp::Create();
    extension = std::make_unique<FakeBroadcastExtension>(kAppId);
    extension->Observe(kBroadcastNotificationListen);
  }
  // The order matters: the application starts, the extension announces itself, and only after the
  // listen notification is the socket file used. Returns false as soon as one step fails, and
  // sending should begin only after true.
  bool Connect() {
    app->startWithAppGroup(kGroup);
    extension->Post(kBroadcastExtensionStarted);
    if (!extension->WaitForNotification(kBroadcastNotificationListen, 10000))
      return false;
    return extension->ConnectUnix(
               *NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(kGroup) +
               "/" + kReplayKitSocketFileName) &&
           extension->WaitForFrames(2, 10000);
  }
  ~Tunnel() {
    app->stop();
    extension.reset();
    NuvelaSetApplicationGroups({});
  }
  std::shared_ptr<VoxCore_ZRReplayKitApp> app;
  std::unique_ptr<FakeBroadcastExtension> extension;
};

// Takes a copy because it sorts. The index is rounded down: of 64 values, p50 is the one at index
// 32 and p99 the one at index 63 (64 * 99 / 100).
void Percentiles(benchmark::State& state, std::vector<double> values) {
  if (values.empty())
    return;
  std::sort(values.begin(), values.end());
  state.counters["p50_us"] = values[values.size() / 2];
  state.counters["p99_us"] = values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

void BM_PlainUnixSocket(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  Sandbox sandbox;
  const std::string path = sandbox.path() + "/plain";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above, so the copied path ends in a null byte.
  memcpy(address.sun_path, path.data(), path.size());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // With a backlog the connect below completes before accept is called, so one thread can set up
  // both ends.
  listen(listener, 1);
  int writer = socket(AF_UNIX, SOCK_STREAM, 0);
  connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int reader = accept(listener, nullptr, nullptr);
  std::vector<uint8_t> frame(8 + body, 0x5A);
  Arrivals arrivals;
  std::thread read_thread([&] {
    std::vector<uint8_t> in(8 + body);
    for (;;) {
      // Offset of the current part in |in|. For a 1928-byte body the header fills bytes 0 to 7,
      // and the body then starts at 8 and ends at 1936.
      size_t got = 0;
      // Exactly the header, then exactly the body, as the tunnel reads.
      for (size_t want : {size_t{8}, body}) {
        size_t part = 0;
        while (part < want) {
          // A stream socket may return less than asked, so the loop continues until the part is
          // whole. Zero or an error ends the thread, which is how the shutdown below stops it.
          ssize_t n = recv(reader, in.data() + got + part, want - part, 0);
          if (n <= 0)
            return;
          part += static_cast<size_t>(n);
        }
        got += want;
      }
      arrivals.Add(in.data() + 8, body);
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int64_t stamp = NowNs();
      // The stamp goes behind the 8-byte header, at the start of the body, where the reader hands
      // it to Add.
      memcpy(frame.data() + 8, &stamp, sizeof(stamp));
      // send may take only part of a frame; the rest follows from |off|.
      for (size_t off = 0; off < frame.size();) {
        ssize_t n = send(writer, frame.data() + off, frame.size() - off, 0);
        if (n <= 0)
          break;
        off += static_cast<size_t>(n);
      }
    }
    sent += kBatch;
    arrivals.WaitFor(sent);
  }
  // Wakes the reader out of recv, so it must come before the join. The descriptors are closed only
  // after the thread has finished with them.
  shutdown(writer, SHUT_RDWR);
  read_thread.join();
  close(writer);
  close(reader);
  close(listener);
  state.SetBytesProcessed(sent * static_cast<int64_t>(frame.size()));
  Percentiles(state, arrivals.latencies_us);
}
// The extra 8 and 24 bytes bring each frame to the size the tunnel benchmarks count for audio and
// video, so the rates compare directly. Real time is used because much of the work happens on
// another thread while this one waits.
BENCHMARK(BM_PlainUnixSocket)->Arg(kAudioPacket + 8)->Arg(kVideoFrame + 24)
    ->UseRealTime();

void BM_TunnelVideo(benchmark::State& state) {
  Sandbox sandbox;
  Tunnel tunnel;
  Arrivals arrivals;
  auto delegate = std::make_shared<ZRReplayKitAppDelegate>();
  // The payload is the frame as sent, so the stamp is at its start, with no header to skip.
  delegate->onReceiveVideoPacket =
      [&arrivals](std::unique_ptr<nuvela::replayKit::VideoPacket>* packet) {
        arrivals.Add((*packet)->payload.data(), (*packet)->payload.size());
      };
  tunnel.app->addDelegateWithKey("video", delegate);
  if (!tunnel.Connect()) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> frame(kVideoFrame, 0x65);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int64_t stamp = NowNs();
      memcpy(frame.data(), &stamp, sizeof(stamp));
      tunnel.extension->SendVideo(1080, 1920, frame);
    }
    sent += kBatch;
    arrivals.WaitFor(sent);
  }
  state.SetBytesProcessed(sent * static_cast<int64_t>(8 + 24 + kVideoFrame));
  Percentiles(state, arrivals.latencies_us);
  // The delegate refers to |arrivals|, which is destroyed before |tunnel|, so it has to be out of
  // the application's table by then.
  tunnel.app->removeDelegateWithKey("video");
}
BENCHMARK(BM_TunnelVideo)->UseRealTime();

void BM_TunnelAudio(benchmark::State& state) {
  Sandbox sandbox;
  Tunnel tunnel;
  Arrivals arrivals;
  // The recorder keeps only a weak reference to its sink; this local one keeps it alive for the
  // whole run.
  auto sink = std::make_shared<Sink>(&arrivals);
  auto recorder = nuvela::audio::AudioLoopbackRecorder::Create(tunnel.app);
  recorder->SetDataSink(sink);
  recorder->Start();
  if (!tunnel.Connect()) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> pcm(kAudioPacket, 0x11);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int64_t stamp = NowNs();
      memcpy(pcm.data(), &stamp, sizeof(stamp));
      // Rate and channels stay the same for the whole run, since the recorder drops packets whose
      // format differs from the first one of the stream.
      tunnel.extension->SendAudio(48000, 2, pcm);
    }
    sent += kBatch;
    arrivals.WaitFor(sent);
  }
  state.SetBytesProcessed(sent * static_cast<int64_t>(8 + 8 + kAudioPacket));
  Percentiles(state, arrivals.latencies_us);
  recorder->Stop();
}
BENCHMARK(BM_TunnelAudio)->UseRealTime();

}  // namespace
