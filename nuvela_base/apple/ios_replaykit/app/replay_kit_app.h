// VoxCore_ZRReplayKitApp: the process-wide owner of the application side of
// the broadcast-extension tunnel. It answers the extension's Darwin
// notifications, runs the tunnel server, and hands every extension event
// and every received audio and video packet to its registered delegates.
//
//   auto delegate = std::make_shared<ZRReplayKitAppDelegate>();
//   delegate->onReceiveAudioPacket = [](std::unique_ptr<AudioPacket>* p) {
//     // (*p)->header->sample_rate, (*p)->payload: 16-bit PCM
//   };
//   auto app = VoxCore_ZRReplayKitApp::sharedInstance();
//   app->addDelegateWithKey("recorder-1", delegate);
//   app->startWithAppGroup("group.com.example");
//   // posts "<app id>_ZRBroadcastCheckExtensionStarted"; on the extension's
//   // "ZRBroadcastExtensionStarted" listens and answers
//   // "ZRBroadcastNotificatinListen"
//   app->stop();   // command 20; notifications unregistered
//
// Threading: every method may be called from any thread. Delegate calls
// run on the serial output queue "ZRReplayKitApp", one at a time and in
// order, except onConnected, which runs on the tunnel's queue; as with
// libdispatch, a queue's work need not always run on the same thread. Each
// delegate gets a pointer to the packet's one owner, which lives during the
// call and no longer belongs to the tunnel: the frame is handed over, not
// copied. The delegate table, the SEI list and the statistics each sit under
// the object's one lock, taken only to change or copy them.
#ifndef NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_REPLAY_KIT_APP_H_
#define NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_REPLAY_KIT_APP_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/apple/ios_replaykit/app/media_stream_ipc_tunnel_server.h"
#include "nuvela_base/core/frequency_limiter.h"

// The notifications of the protocol (short names).
inline constexpr char kBroadcastCheckExtensionStarted[] =
    "ZRBroadcastCheckExtensionStarted";
inline constexpr char kBroadcastExtensionStarted[] = "ZRBroadcastExtensionStarted";
inline constexpr char kBroadcastNotificationListen[] =
    "ZRBroadcastNotificatinListen";
inline constexpr char kBroadcastExtensionPaused[] = "ZRBroadcastExtensionPaused";
inline constexpr char kBroadcastExtensionResumed[] = "ZRBroadcastExtensionResumed";
inline constexpr char kBroadcastExtensionFinish[] = "ZRBroadcastExtensionFinish";

// The delegates' operations; each may be left unset (not answered).
class ZRReplayKitAppDelegate {
 public:
  virtual ~ZRReplayKitAppDelegate() = default;
  std::function<void()> onBroadcastExtStarted;
  std::function<void()> onBroadcastExtPaused;
  std::function<void()> onBroadcastExtResumed;
  std::function<void()> onBroadcastExtFinished;
  std::function<void()> onConnected;
  // The extension's connection closed (on the output queue, after every
  // packet it delivered). Whether the broadcast ended is told by
  // onBroadcastExtFinished, which may come before or after.
  std::function<void()> onDisconnected;
  std::function<void(std::unique_ptr<nuvela::replayKit::VideoPacket>*)>
      onReceiveVideoPacket;
  std::function<void(std::unique_ptr<nuvela::replayKit::AudioPacket>*)>
      onReceiveAudioPacket;
};

class VoxCore_ReplayKitEncoderStats {
 public:
  uint32_t encoder_type = 0;
  uint32_t encode_fps = 0;
  uint32_t encode_width = 0;
  uint32_t encode_height = 0;
  float encode_fps_health = 0;
  float encode_bitrate_health = 0;
};

class VoxCore_SeiParams {
 public:
  VoxCore_SeiParams(nuvela::CopyOnWriteBuffer unit, int32_t repeat)
      : payload(std::move(unit)), repeat_times(repeat) {}
  nuvela::CopyOnWriteBuffer payload;  // one complete SEI NAL unit
  int32_t repeat_times;
};

class VoxCore_ZRReplayKitApp
    : public std::enable_shared_from_this<VoxCore_ZRReplayKitApp> {
 public:
  // The statistics window.
  static constexpr int32_t kStatsIntervalMs = 2000;
  // Key-frame requests are at least this far apart.
  static constexpr uint32_t kKeyFrameIntervalMs = 1000;

  // The one instance, made on first use and kept for the process.
  static std::shared_ptr<VoxCore_ZRReplayKitApp> sharedInstance();
  // A separate instance with its own settings (tests, tools).
  static std::shared_ptr<VoxCore_ZRReplayKitApp> Create(
      ReplayKitTunnelSettings settings = {});
  ~VoxCore_ZRReplayKitApp();
  VoxCore_ZRReplayKitApp(const VoxCore_ZRReplayKitApp&) = delete;
  VoxCore_ZRReplayKitApp& operator=(const VoxCore_ZRReplayKitApp&) = delete;

  void startWithAppGroup(const std::string& group);
  void stop();
  void pause();
  void resume();
  void updateEncoderParams(const nuvela::replayKit::EncodeParamsTypeHeader& params);
  void requestIFrame();
  void addDelegateWithKey(const std::string& key,
                          std::shared_ptr<ZRReplayKitAppDelegate> delegate);
  void removeDelegateWithKey(const std::string& key);
  void setCoverImage(const nuvela::replayKit::CoverImageTypeHeader& header,
                     const std::vector<uint8_t>& image);
  void addSei(const nuvela::CopyOnWriteBuffer& payload, int32_t payloadType,
              int32_t repeatTimes);
  VoxCore_ReplayKitEncoderStats GetEncoderStats();

  // The server, or null before the first start (tests).
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server();
  dispatch_queue_t outputQueue() const { return _outputQueue; }
  size_t seiCount();
  bool hasDelegateWithKey(const std::string& key);

 private:
  explicit VoxCore_ZRReplayKitApp(ReplayKitTunnelSettings settings);

  void setupObserver();
  void removeObserver();
  void onExtensionNotification(const std::string& name);
  void onConnected();
  void onDisconnected();
  void onReceiveVideoPacket(std::unique_ptr<nuvela::replayKit::VideoPacket>* packet);
  void onReceiveAudioPacket(std::unique_ptr<nuvela::replayKit::AudioPacket>* packet);
  void updateEncoderStats();  // under lock_
  void bindSeiNaluToPacket(nuvela::replayKit::VideoPacket* packet);
  std::vector<std::shared_ptr<ZRReplayKitAppDelegate>> Delegates();
  void PostToOutput(std::function<void()> task);

  const ReplayKitTunnelSettings settings_;
  std::mutex lock_;  // every field below but the queue
  nuvela::replayKit::EncodeParamsTypeHeader _replaykitEncodeParmas;
  uint32_t _encodedFrameCount = 0;
  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
  uint32_t _encodeDataLengthInBits = 0;
  nuvela::FrequencyLimiter _stats_throtter{kStatsIntervalMs};
  uint32_t _last_request_keyframe_ts_ms = 0;
  std::map<std::string, std::shared_ptr<ZRReplayKitAppDelegate>> _delegateTable;
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> _server;
  std::shared_ptr<ZRCMediaStreamIPCTunnelServerDelegate> server_delegate_;
  std::shared_ptr<VoxCore_ZRCDarwinNotificationCenter> _center;
  dispatch_queue_t _outputQueue;
  VoxCore_ReplayKitEncoderStats _replayKitEncoderStats;
  std::vector<VoxCore_SeiParams> _seiList;
};

#endif  // NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_REPLAY_KIT_APP_H_
