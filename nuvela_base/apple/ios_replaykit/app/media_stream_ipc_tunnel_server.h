// The application side of the tunnel to a broadcast upload extension: the
// Darwin notifications of the protocol relayed by short name, the local
// endpoint, the transport that frames and reads packets over the
// asynchronous socket, and the server that turns frames into typed packets
// for its delegate (the ReplayKit application object).
//
//   auto server = VoxCore_ZRCMediaStreamIPCTunnelServer::initWithAppGroup(
//       "group.com.example", delegate);
//   server->startListen();   // "__rp.X.mova_" in the group's container, or
//                            // 127.0.0.1:19200..19207 without a container
//   // extension connects: delegate->onConnected, then the time packet
//   // type 2 frames: delegate->onReceiveAudioPacket(&packet)
//   server->stop();          // command 20
//
// A frame with a large payload (16 KiB or more) has its typed header and
// its payload read apart, the payload straight into the buffer that the
// delegate's packet then owns: one copy from the socket to the delegate.
//
// Threading: socket events, parsing and the server's delegate calls run on
// the transport's serial queue; sends may come from any thread and go out
// in call order. Darwin notification callbacks run on the platform's main
// queue. A delegate operation left unset counts as not answered.
#ifndef NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_MEDIA_STREAM_IPC_TUNNEL_SERVER_H_
#define NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_MEDIA_STREAM_IPC_TUNNEL_SERVER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvela_base/apple/ios_replaykit/ipc_tunnel_packet.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/net/async_socket.h"

// The socket file in an application group's container.
inline constexpr char kReplayKitSocketFileName[] = "__rp.X.mova_";
// The first TCP port tried without a container, and how many are tried.
inline constexpr uint16_t kReplayKitTcpPort = 19200;
inline constexpr int kReplayKitTcpPortAttempts = 8;
// The in-process notification that carries a relayed Darwin name.
inline constexpr char kDarwinRelayNotification[] =
    "ZRCDarwinNotificationCenterNotification";

namespace base {
class TickClock;
}  // namespace base

class VoxCore_ZRCDarwinNotificationObserver {
 public:
  std::string name;
  std::function<void(const std::string&)> callback;
};

// Posts and observes "<main bundle id>_<short name>" on the Darwin notify
// centre; each short name has at most one callback, run on the main queue.
class VoxCore_ZRCDarwinNotificationCenter {
 public:
  using Callback = std::function<void(const std::string&)>;

  VoxCore_ZRCDarwinNotificationCenter();
  VoxCore_ZRCDarwinNotificationCenter(const VoxCore_ZRCDarwinNotificationCenter&) =
      delete;
  VoxCore_ZRCDarwinNotificationCenter& operator=(
      const VoxCore_ZRCDarwinNotificationCenter&) = delete;
  // Stops every Darwin observation, then leaves the in-process centre.
  ~VoxCore_ZRCDarwinNotificationCenter();

  // Replaces the callback of |name|; an empty name does nothing.
  void addObserverWithName(const std::string& name, Callback callback);
  // The same; |timeout| is not used.
  void addObserverWithName(const std::string& name, Callback callback,
                           double timeout);
  void removeObserverWithName(const std::string& name);
  void postNotificationName(const std::string& name);

  const std::string& mainBundleID() const { return mainBundleID_; }

  // The identifier both processes form names with: the main bundle's, or
  // inside an ".appex" the one of the bundle two levels up.
  static std::string MainBundleIdentifier();

 private:
  void registerForNotificationsWithName(const std::string& name);
  void unregisterForNotificationsWithName(const std::string& name);
  static void handleNotification(void* context, const char* name,
                                 const void* object, const NSUserInfo* info);

  std::mutex lock_;  // observerDic_
  std::map<std::string, std::shared_ptr<VoxCore_ZRCDarwinNotificationObserver>>
      observerDic_;
  const std::string mainBundleID_;
};

class VoxCore_ZRCIPCTunnelEndPoint {
 public:
  enum Type { kTcp = 0, kUnixDomain = 1 };

  // Unix domain in the group's container when the platform gives one, else
  // TCP on 127.0.0.1 and |port|.
  static VoxCore_ZRCIPCTunnelEndPoint ForAppGroup(const std::string& group,
                                                  uint16_t port = kReplayKitTcpPort);
  static VoxCore_ZRCIPCTunnelEndPoint Tcp(uint16_t port);
  static VoxCore_ZRCIPCTunnelEndPoint UnixDomain(const std::string& url);

  Type type = kTcp;
  std::string url;
  std::string host = "127.0.0.1";
  uint16_t port = kReplayKitTcpPort;
};

// A frame's body as the transport read it: |head|, the leading bytes its
// delegate asked to have apart, then |tail|, the rest, each in a buffer of
// its own. Either may be empty.
struct ZRCIPCTunnelBody {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
};

// The transport's events; called on its queue.
class ZRCIPCTunnelTransportDelegate {
 public:
  virtual ~ZRCIPCTunnelTransportDelegate() = default;
  virtual void onConnect() {}
  virtual void onAccept() {}
  virtual void onDisconnect() {}
  // How many leading body bytes of a frame of |type| to read apart from the
  // rest (0: the body in one part); asked once per frame, when its header
  // arrives. A body shorter than that, or with less than 16 KiB after it,
  // comes whole as the tail.
  virtual size_t headerSizeForPacketType(uint32_t /*type*/) { return 0; }
  // |body| null for a frame of length 0; it may be moved from.
  virtual void onReceivePacket(uint32_t /*type*/, ZRCIPCTunnelBody* /*body*/) {}
};

class VoxCore_ZRCIPCTunnelTransport
    : public AsyncSocketDelegate,
      public std::enable_shared_from_this<VoxCore_ZRCIPCTunnelTransport> {
 public:
  static std::shared_ptr<VoxCore_ZRCIPCTunnelTransport> initWithEndPoint(
      const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
      std::weak_ptr<ZRCIPCTunnelTransportDelegate> delegate);
  ~VoxCore_ZRCIPCTunnelTransport() override;

  void sendBuffer(std::vector<uint8_t> bytes);
  void accept();
  void connect();
  void disconnect();

  dispatch_queue_t socketQueue() const { return socketQueue_; }
  const VoxCore_ZRCIPCTunnelEndPoint& endpoint() const { return endpoint_; }
  // The TCP port listened on (0 when not a TCP listener).
  uint16_t listeningPort() const;

  // AsyncSocketDelegate:
  void OnAccept(AsyncSocket* listener, std::shared_ptr<AsyncSocket> socket) override;
  void OnConnectToHost(AsyncSocket* socket, const std::string& host,
                       uint16_t port) override;
  void OnConnectToUrl(AsyncSocket* socket, const std::string& path) override;
  void OnRead(AsyncSocket* socket, std::vector<uint8_t> data, long tag) override;
  void OnDisconnect(AsyncSocket* socket, int error) override;

 private:
  VoxCore_ZRCIPCTunnelTransport(const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
                                std::weak_ptr<ZRCIPCTunnelTransportDelegate> delegate);
  std::shared_ptr<AsyncSocket> CurrentSocket() const;
  std::shared_ptr<AsyncSocket> FreshSocket();
  void readPacketHeader(AsyncSocket* socket);
  void SetNoDelay(AsyncSocket* socket);

  const VoxCore_ZRCIPCTunnelEndPoint endpoint_;
  const std::weak_ptr<ZRCIPCTunnelTransportDelegate> delegate_;
  dispatch_queue_t socketQueue_;
  mutable std::mutex lock_;  // socket_
  std::shared_ptr<AsyncSocket> socket_;
  // The frame being read; socket queue.
  uint32_t current_packet_type_ = 0;
  size_t current_tail_length_ = 0;
  ZRCIPCTunnelBody current_body_;
};

// The server's events; each may be left unset. Called on the transport's
// queue; a packet's owner may be moved from.
class ZRCMediaStreamIPCTunnelServerDelegate {
 public:
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  std::function<void(std::unique_ptr<nuvela::replayKit::VideoPacket>*)>
      onReceiveVideoPacket;
  std::function<void(std::unique_ptr<nuvela::replayKit::AudioPacket>*)>
      onReceiveAudioPacket;
};

// What a test or the application may choose; production takes defaults.
struct ReplayKitTunnelSettings {
  // The TCP port tried first when there is no container.
  uint16_t tcp_port = kReplayKitTcpPort;
  // The presentation clock (32-bit ms); null: PresentationTimestamp.
  std::function<uint32_t()> presentation_now;
  // The monotonic clock of the statistics window (not owned; null: the
  // default clock).
  const base::TickClock* clock = nullptr;
};

class VoxCore_ZRCMediaStreamIPCTunnelServer
    : public ZRCIPCTunnelTransportDelegate,
      public std::enable_shared_from_this<VoxCore_ZRCMediaStreamIPCTunnelServer> {
 public:
  static std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> initWithAppGroup(
      const std::string& group,
      std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
      ReplayKitTunnelSettings settings = {});
  static std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> initWithEndPoint(
      const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
      std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
      ReplayKitTunnelSettings settings = {});
  ~VoxCore_ZRCMediaStreamIPCTunnelServer() override;

  void startListen();
  void sendSamplePacketWithCmd(uint32_t command);
  void requestIFrame();
  void pause();
  void resume();
  void stop();
  void sendVersion();
  void sendTime();
  void updateEncoderParams(const nuvela::replayKit::EncodeParamsTypeHeader& params);
  void setCoverImage(std::unique_ptr<nuvela::replayKit::CoverImagePacket> packet);

  bool isConnected() const;
  VoxCore_ZRCIPCTunnelTransport* transport() const { return transport_.get(); }

  // ZRCIPCTunnelTransportDelegate:
  void onConnect() override;
  void onAccept() override;
  void onDisconnect() override;
  size_t headerSizeForPacketType(uint32_t type) override;
  void onReceivePacket(uint32_t type, ZRCIPCTunnelBody* body) override;

 private:
  VoxCore_ZRCMediaStreamIPCTunnelServer(
      std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
      ReplayKitTunnelSettings settings);

  const std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate_;
  const ReplayKitTunnelSettings settings_;
  std::shared_ptr<VoxCore_ZRCIPCTunnelTransport> transport_;
  std::atomic<bool> isConnected_{false};
};

#endif  // NUVELA_BASE_APPLE_IOS_REPLAYKIT_APP_MEDIA_STREAM_IPC_TUNNEL_SERVER_H_
