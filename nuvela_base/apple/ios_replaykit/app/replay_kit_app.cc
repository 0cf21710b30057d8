/*
 * Joins a tunnel server and a Darwin notification centre to a table of delegates.
 * startWithAppGroup builds the server and the observers, but listening begins only when the
 * extension's started notification arrives. Received packets come in on the tunnel's queue, where
 * video is counted for the statistics and gets pending SEI units, and then cross to the output
 * queue for the delegates. One mutex guards the shared state; it is not recursive, so methods copy
 * what they need, release it, and only then call the server, the delegates or each other.
 */
#include "nuvela_base/apple/ios_replaykit/app/replay_kit_app.h"

#include <algorithm>
#include <utility>

#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/logger/logging.h"

using nuvela::replayKit::AudioPacket;
using nuvela::replayKit::VideoPacket;

namespace {

// Heap box that carries a std::function through the plain void pointer that dispatch_async_f
// accepts.
struct QueuedTask {
  std::function<void()> run;
};

// Takes back ownership of the box made in PostToOutput, so each task is freed after its single
// run.
void RunTask(void* context) {
  std::unique_ptr<QueuedTask> task(static_cast<QueuedTask*>(context));
  task->run();
}

}  // namespace

std::shared_ptr<VoxCore_ZRReplayKitApp> VoxCore_ZRReplayKitApp::sharedInstance() {
  // The shared_ptr itself is allocated and never deleted, so no static destructor tears the
  // instance down at process exit while queues may still be running work for it.
  static auto* const instance =
      new std::shared_ptr<VoxCore_ZRReplayKitApp>(Create());
  return *instance;
}

std::shared_ptr<VoxCore_ZRReplayKitApp> VoxCore_ZRReplayKitApp::Create(
    ReplayKitTunnelSettings settings) {
  // The constructor is private, which rules out make_shared. The object must live in a shared_ptr
  // because weak_from_this and shared_from_this are used for every callback.
  return std::shared_ptr<VoxCore_ZRReplayKitApp>(
      new VoxCore_ZRReplayKitApp(std::move(settings)));
}

// settings_ is declared before the limiter in the class, so its clock can be read here after the
// move. A null attribute makes the queue serial, which the delivery order depends on.
VoxCore_ZRReplayKitApp::VoxCore_ZRReplayKitApp(ReplayKitTunnelSettings settings)
    : settings_(std::move(settings)),
      _stats_throtter(kStatsIntervalMs, settings_.clock),
      _outputQueue(dispatch_queue_create("ZRReplayKitApp", nullptr)) {
  // Defaults that onConnected sends unless updateEncoderParams has replaced them. The bitrate is
  // in units of 1000 bits per second, as updateEncoderStats multiplies it by 1000.
  _replaykitEncodeParmas.is_annexb = 1;
  _replaykitEncodeParmas.rc_method = 0;
  _replaykitEncodeParmas.width = 1080;
  _replaykitEncodeParmas.height = 1920;
  _replaykitEncodeParmas.framerate = 20;
  _replaykitEncodeParmas.bitrate = 1500;
  _replaykitEncodeParmas.gop = 3;
  _replaykitEncodeParmas.screen_encoding_aspect_ratio = 0;
  _replaykitEncodeParmas.color_range = 0;
}

VoxCore_ZRReplayKitApp::~VoxCore_ZRReplayKitApp() {
  _center.reset();
  _server.reset();
  dispatch_release(_outputQueue);
}

void VoxCore_ZRReplayKitApp::PostToOutput(std::function<void()> task) {
  dispatch_async_f(_outputQueue, new QueuedTask{std::move(task)}, &RunTask);
}

// Returns a snapshot in key order, so callbacks run without the lock and may add or remove
// delegates themselves. A delegate removed after the snapshot can still get that one call, and the
// snapshot keeps it alive until then.
std::vector<std::shared_ptr<ZRReplayKitAppDelegate>>
VoxCore_ZRReplayKitApp::Delegates() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<ZRReplayKitAppDelegate>> delegates;
  delegates.reserve(_delegateTable.size());
  for (const auto& [key, delegate] : _delegateTable)
    delegates.push_back(delegate);
  return delegates;
}

// The server is made once: later calls reuse it, and their group has no effect. The observers are
// rebuilt on every call.
void VoxCore_ZRReplayKitApp::startWithAppGroup(const std::string& group) {
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!_server) {
      // The server keeps only a weak pointer to this object, so the member must hold it or the
      // events would stop. The lambdas capture the app weakly because the app owns this object,
      // and a strong capture would form a cycle.
      server_delegate_ = std::make_shared<ZRCMediaStreamIPCTunnelServerDelegate>();
      std::weak_ptr<VoxCore_ZRReplayKitApp> weak = weak_from_this();
      server_delegate_->onConnected = [weak] {
        if (auto self = weak.lock())
          self->onConnected();
      };
      server_delegate_->onDisconnected = [weak] {
        auto self = weak.lock();
        if (!self)
          return;
        // Behind the packets already queued for the delegates.
        std::weak_ptr<VoxCore_ZRReplayKitApp> again = self;
        self->PostToOutput([again] {
          if (auto app = again.lock())
            app->onDisconnected();
        });
      };
      server_delegate_->onReceiveVideoPacket = [weak](std::unique_ptr<VideoPacket>* p) {
        if (auto self = weak.lock())
          self->onReceiveVideoPacket(p);
      };
      server_delegate_->onReceiveAudioPacket = [weak](std::unique_ptr<AudioPacket>* p) {
        if (auto self = weak.lock())
          self->onReceiveAudioPacket(p);
      };
      _server = VoxCore_ZRCMediaStreamIPCTunnelServer::initWithAppGroup(
          group, server_delegate_, settings_);
    }
    server = _server;
  }
  // Observers must be in place before the check is posted, or a quick answer from the extension
  // would be missed.
  setupObserver();
  std::shared_ptr<VoxCore_ZRCDarwinNotificationCenter> center;
  {
    std::lock_guard<std::mutex> hold(lock_);
    center = _center;
  }
  center->postNotificationName(kBroadcastCheckExtensionStarted);
}

// Leaves the server, the notification centre and the delegates in place, so a later start works
// with the same server. Pending SEI units are dropped.
void VoxCore_ZRReplayKitApp::stop() {
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server = this->server();
  if (server)
    server->stop();
  removeObserver();
  std::lock_guard<std::mutex> hold(lock_);
  _seiList.clear();
}

void VoxCore_ZRReplayKitApp::pause() {
  if (auto server = this->server())
    server->pause();
}

void VoxCore_ZRReplayKitApp::resume() {
  if (auto server = this->server())
    server->resume();
}

// The parameters are stored even when there is no server yet; onConnected sends the stored set on
// each connection.
void VoxCore_ZRReplayKitApp::updateEncoderParams(
    const nuvela::replayKit::EncodeParamsTypeHeader& params) {
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server;
  {
    std::lock_guard<std::mutex> hold(lock_);
    _replaykitEncodeParmas = params;
    server = _server;
  }
  if (server)
    server->updateEncoderParams(params);
}

void VoxCore_ZRReplayKitApp::requestIFrame() {
  // For example, with the last request at 0xFFFFFF00 and now at 0x00000200, the difference below
  // is 0x300, or 768 ms, and the request is dropped.
  const uint32_t now = settings_.presentation_now
                           ? settings_.presentation_now()
                           : nuvela::PresentationTimestamp::GetInstance()->Now();
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Unsigned difference: correct across the 32-bit wrap.
    if (now - _last_request_keyframe_ts_ms < kKeyFrameIntervalMs)
      return;
    _last_request_keyframe_ts_ms = now;
    server = _server;
  }
  if (server)
    server->requestIFrame();
}

// To replace a delegate, remove its key first. A null delegate is ignored, so Delegates never
// returns a null entry.
void VoxCore_ZRReplayKitApp::addDelegateWithKey(
    const std::string& key,
    std::shared_ptr<ZRReplayKitAppDelegate> delegate) {
  if (!delegate)
    return;
  std::lock_guard<std::mutex> hold(lock_);
  _delegateTable.emplace(key, std::move(delegate));  // a taken key stays
}

void VoxCore_ZRReplayKitApp::removeDelegateWithKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  _delegateTable.erase(key);
}

bool VoxCore_ZRReplayKitApp::hasDelegateWithKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  return _delegateTable.count(key) > 0;
}

void VoxCore_ZRReplayKitApp::setCoverImage(
    const nuvela::replayKit::CoverImageTypeHeader& header,
    const std::vector<uint8_t>& image) {
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server = this->server();
  if (!server)
    return;
  auto packet = std::make_unique<nuvela::replayKit::CoverImagePacket>();
  packet->type = nuvela::replayKit::kIPCTunnelPacketCoverImage;
  // The length covers the header as it goes on the wire plus the image bytes, not the image alone.
  packet->length = static_cast<uint32_t>(
      image.size() + nuvela::replayKit::CoverImageTypeHeader::kWireSize);
  packet->header = std::make_shared<nuvela::replayKit::CoverImageTypeHeader>(header);
  packet->payload = image;
  server->setCoverImage(std::move(packet));
}

// The NAL unit is built once, before the lock is taken, and bindSeiNaluToPacket then reuses its
// bytes. repeatTimes counts video packets: 3 puts the unit in front of the next three. Zero or
// less must be refused here, because the count is lowered only after a unit has been used, so such
// an entry would still go out once.
void VoxCore_ZRReplayKitApp::addSei(const nuvela::CopyOnWriteBuffer& payload,
                                    int32_t payloadType,
                                    int32_t repeatTimes) {
  if (repeatTimes <= 0)
    return;
  nuvela::CopyOnWriteBuffer unit = nuvela::replayKit::BuildSeiNalu(
      payload.Data(), payload.Size(), payloadType, nuvela::replayKit::kSeiCodecH264,
      true);
  if (unit.IsEmpty())
    return;
  std::lock_guard<std::mutex> hold(lock_);
  _seiList.emplace_back(std::move(unit), repeatTimes);
}

size_t VoxCore_ZRReplayKitApp::seiCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return _seiList.size();
}

VoxCore_ReplayKitEncoderStats VoxCore_ZRReplayKitApp::GetEncoderStats() {
  std::lock_guard<std::mutex> hold(lock_);
  return _replayKitEncoderStats;
}

std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> VoxCore_ZRReplayKitApp::server() {
  std::lock_guard<std::mutex> hold(lock_);
  return _server;
}

// Builds a fresh centre with all four observers before publishing it under the lock. The callbacks
// only forward the name to the output queue, which puts extension events in one sequence with
// packet delivery.
void VoxCore_ZRReplayKitApp::setupObserver() {
  auto center = std::make_shared<VoxCore_ZRCDarwinNotificationCenter>();
  std::weak_ptr<VoxCore_ZRReplayKitApp> weak = weak_from_this();
  for (const char* name : {kBroadcastExtensionStarted, kBroadcastExtensionPaused,
                           kBroadcastExtensionResumed, kBroadcastExtensionFinish}) {
    center->addObserverWithName(name, [weak](const std::string& short_name) {
      auto self = weak.lock();
      if (!self)
        return;
      std::weak_ptr<VoxCore_ZRReplayKitApp> again = self;
      self->PostToOutput([again, short_name] {
        if (auto app = again.lock())
          app->onExtensionNotification(short_name);
      });
    });
  }
  // Declared outside the locked block so that the previous centre's destructor, which unregisters
  // its observations, runs after the lock is released.
  std::shared_ptr<VoxCore_ZRCDarwinNotificationCenter> old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = std::move(_center);
    _center = std::move(center);
  }
}

void VoxCore_ZRReplayKitApp::removeObserver() {
  std::shared_ptr<VoxCore_ZRCDarwinNotificationCenter> center;
  {
    std::lock_guard<std::mutex> hold(lock_);
    center = _center;
  }
  if (!center)
    return;
  for (const char* name : {kBroadcastExtensionStarted, kBroadcastExtensionPaused,
                           kBroadcastExtensionResumed, kBroadcastExtensionFinish})
    center->removeObserverWithName(name);
}

// Runs on the output queue through setupObserver's callbacks. A name other than the four observed
// ones does nothing.
void VoxCore_ZRReplayKitApp::onExtensionNotification(const std::string& name) {
  if (name == kBroadcastExtensionStarted) {
    std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server;
    std::shared_ptr<VoxCore_ZRCDarwinNotificationCenter> center;
    {
      std::lock_guard<std::mutex> hold(lock_);
      server = _server;
      center = _center;
    }
    // With a live connection there is no new listen and no answer, but the delegates are still
    // told. Otherwise listening is started before the answer is posted, as the answer announces
    // it.
    if (server && !server->isConnected()) {
      server->startListen();
      if (center)
        center->postNotificationName(kBroadcastNotificationListen);
    }
    for (const auto& delegate : Delegates()) {
      if (delegate->onBroadcastExtStarted)
        delegate->onBroadcastExtStarted();
    }
  } else if (name == kBroadcastExtensionPaused) {
    for (const auto& delegate : Delegates()) {
      if (delegate->onBroadcastExtPaused)
        delegate->onBroadcastExtPaused();
    }
  } else if (name == kBroadcastExtensionResumed) {
    for (const auto& delegate : Delegates()) {
      if (delegate->onBroadcastExtResumed)
        delegate->onBroadcastExtResumed();
    }
  } else if (name == kBroadcastExtensionFinish) {
    for (const auto& delegate : Delegates()) {
      if (delegate->onBroadcastExtFinished)
        delegate->onBroadcastExtFinished();
    }
  }
}

// Runs directly on the tunnel's queue. The parameters are copied out first because
// updateEncoderParams takes the lock itself.
void VoxCore_ZRReplayKitApp::onConnected() {
  nuvela::replayKit::EncodeParamsTypeHeader params;
  {
    std::lock_guard<std::mutex> hold(lock_);
    params = _replaykitEncodeParmas;
  }
  updateEncoderParams(params);
  for (const auto& delegate : Delegates()) {
    if (delegate->onConnected)
      delegate->onConnected();
  }
}

void VoxCore_ZRReplayKitApp::onDisconnected() {
  for (const auto& delegate : Delegates()) {
    if (delegate->onDisconnected)
      delegate->onDisconnected();
  }
}

// Runs on the tunnel's queue. It takes the packet, updates the counters, adds pending SEI units
// and queues the delivery. The caller's pointer is null afterwards.
void VoxCore_ZRReplayKitApp::onReceiveVideoPacket(std::unique_ptr<VideoPacket>* packet) {
  if (!packet || !*packet)
    return;
  // The server is done with its packet once this returns: taking it over
  // gives the delegates a packet of their own without copying the frame.
  std::shared_ptr<VideoPacket> copy(std::move(*packet));
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++_encodedFrameCount;
    // A packet without a header leaves the last known size in place.
    if (copy->header) {
      _encodedWidth = copy->header->width;
      _encodedHeight = copy->header->height;
    }
    // Counted before bindSeiNaluToPacket runs, so SEI bytes do not raise the measured bitrate.
    _encodeDataLengthInBits += static_cast<uint32_t>(copy->payload.size() * 8);
    if (_stats_throtter.Allow())
      updateEncoderStats();
  }
  bindSeiNaluToPacket(copy.get());
  // std::function needs a copyable closure, so the packet travels in a shared_ptr and not in a
  // unique_ptr. The strong reference to the app keeps it alive until the packet has been
  // delivered.
  PostToOutput([this_app = shared_from_this(), copy]() mutable {
    // All delegates see this same owner in key order, so whatever one changes or moves out is what
    // the next one finds.
    auto owner = std::make_unique<VideoPacket>(std::move(*copy));
    for (const auto& delegate : this_app->Delegates()) {
      if (delegate->onReceiveVideoPacket)
        delegate->onReceiveVideoPacket(&owner);
    }
  });
}

// Follows the video path without statistics or SEI.
void VoxCore_ZRReplayKitApp::onReceiveAudioPacket(std::unique_ptr<AudioPacket>* packet) {
  if (!packet || !*packet)
    return;
  std::shared_ptr<AudioPacket> copy(std::move(*packet));
  PostToOutput([this_app = shared_from_this(), copy]() mutable {
    auto owner = std::make_unique<AudioPacket>(std::move(*copy));
    for (const auto& delegate : this_app->Delegates()) {
      if (delegate->onReceiveAudioPacket)
        delegate->onReceiveAudioPacket(&owner);
    }
  });
}

// Both rates are halved because the window is 2000 ms; a change to kStatsIntervalMs must change
// both halvings. With the defaults, 40 frames give 20 fps and a health of 20 / 20 = 1.0, and
// 3,000,000 bits give 1,500,000 / (1500 * 1000) = 1.0. A zero target yields a health of 0 instead
// of a division by zero.
void VoxCore_ZRReplayKitApp::updateEncoderStats() {
  VoxCore_ReplayKitEncoderStats& stats = _replayKitEncoderStats;
  stats.encoder_type = 1;
  stats.encode_fps = _encodedFrameCount >> 1;
  stats.encode_width = _encodedWidth;
  stats.encode_height = _encodedHeight;
  const uint32_t framerate = _replaykitEncodeParmas.framerate;
  stats.encode_fps_health =
      framerate == 0 ? 0.0f
                     : static_cast<float>(stats.encode_fps) /
                           static_cast<float>(framerate);
  const uint32_t bitrate = _replaykitEncodeParmas.bitrate;
  stats.encode_bitrate_health =
      bitrate == 0
          ? 0.0f
          : static_cast<float>(static_cast<uint32_t>(_encodeDataLengthInBits * 0.5)) /
                static_cast<float>(bitrate * 1000);
  // Starts the next window. The width and height are kept, as they describe the latest frame.
  _encodedFrameCount = 0;
  _encodeDataLengthInBits = 0;
}

// Puts every pending SEI unit in front of the frame data, in the order added. It takes the lock
// itself, so the caller must not hold it.
void VoxCore_ZRReplayKitApp::bindSeiNaluToPacket(VideoPacket* packet) {
  std::vector<uint8_t> units;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (_seiList.empty())
      return;
    // An entry with a count of 2 goes from 2 to 1 on this packet and stays, then from 1 to 0 on
    // the next and is erased below.
    for (VoxCore_SeiParams& entry : _seiList) {
      units.insert(units.end(), entry.payload.Data(),
                   entry.payload.Data() + entry.payload.Size());
      entry.repeat_times -= 1;
    }
    _seiList.erase(std::remove_if(_seiList.begin(), _seiList.end(),
                                  [](const VoxCore_SeiParams& entry) {
                                    return entry.repeat_times < 1;
                                  }),
                   _seiList.end());
  }
  if (units.empty())
    return;
  // Done outside the lock, since it copies the whole frame: units of 10 and 20 bytes before a
  // 1000-byte payload give 1030 bytes. Packets with no pending SEI returned earlier and avoid this
  // copy.
  units.insert(units.end(), packet->payload.begin(), packet->payload.end());
  packet->payload.swap(units);
}
