/*
 * The accepting end of a tunnel between two processes, over a Unix domain socket in the app
 * group's container or over loopback TCP. The transport owns the socket and cuts the byte stream
 * into typed frames; the server is its delegate, parses log, audio and video frames, and sends
 * commands, time and encoder parameters back. startListen leads to accept(), OnAccept puts the
 * first connection in the listener's place, and from there each header read queues the reads for
 * its body and for the next header. Separately, a notification centre class turns Darwin
 * notifications, which carry nothing but a name, into callbacks on the main queue.
 */
#include "nuvela_base/apple/ios_replaykit/app/media_stream_ipc_tunnel_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include "base/logging.h"
#include "nuvela_base/core/presentation_timestamp.h"
#include "nuvela_base/logger/logging.h"
#include "platform/core_foundation/cf_date.h"
#include "platform/core_foundation/cf_notification_center.h"
#include "platform/foundation/ns_app_group.h"
#include "platform/foundation/ns_bundle.h"

using nuvela::replayKit::kMaxTunnelBodyLength;

namespace {

// Lines go out plain: a connection that fails the same way twice is worth
// two lines, which argument capture would fold into one.
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
// The tag tells OnRead which part of a frame has arrived. A body comes either whole under
// kTagBody, or as kTagBodyHead followed by kTagBody.
constexpr long kTagFrameHeader = 1;
constexpr long kTagBody = 2;
constexpr long kTagBodyHead = 3;
// A payload shorter than this is read together with its typed header and
// copied out when parsed: a second read would cost more than the copy.
constexpr size_t kSeparatePayloadFrom = 16 * 1024;

// dispatch_async_f carries only a function and a void pointer, so the closure travels in this heap
// object. RunClosure takes ownership back and frees it after the call.
struct QueuedClosure {
  std::function<void()> run;
};

void RunClosure(void* context) {
  std::unique_ptr<QueuedClosure> closure(static_cast<QueuedClosure*>(context));
  closure->run();
}

void PostTo(dispatch_queue_t queue, std::function<void()> run) {
  dispatch_async_f(queue, new QueuedClosure{std::move(run)}, &RunClosure);
}

// Darwin delivery: relays "<id>_<short>" as the in-process notification.
void DarwinRelay(CFNotificationCenterRef,
                 void* observer,
                 const std::string& name,
                 const void*,
                 const CFDictionary*) {
  const size_t underscore = name.find('_');
  if (underscore == std::string::npos)
    return;
  // The short name runs from the first underscore to the second or to the end: "com.x.app_start"
  // gives "start".
  size_t end = name.find('_', underscore + 1);
  NSUserInfo info{{"name", name.substr(underscore + 1, end == std::string::npos
                                                          ? std::string::npos
                                                          : end - underscore - 1)}};
  // The observer pointer goes along as the notification's object, which lets handleNotification
  // tell its own relays from those of another instance.
  NSNotificationCenterPostWithInfo(kDarwinRelayNotification, observer, &info);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string VoxCore_ZRCDarwinNotificationCenter::MainBundleIdentifier() {
  // An extension reports the identifier of the application that contains it, so both processes
  // build the same prefix and their notification names match.
  const std::string path = NSBundleMainBundlePath();
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // The dot has to come after the last slash; otherwise it belongs to a directory name and the
  // bundle itself has no extension.
  const bool appex = dot != std::string::npos &&
                     (slash == std::string::npos || dot > slash) &&
                     path.compare(dot + 1, std::string::npos, "appex") == 0;
  if (!appex)
    return NSBundleMainInfoString("CFBundleIdentifier");
  // ".../App.app/PlugIns/Ext.appex": the application two levels up.
  std::string up = path;
  // "/A/App.app/PlugIns/Ext.appex" becomes "/A/App.app/PlugIns" and then "/A/App.app". A path with
  // too few slashes gives an empty identifier.
  for (int level = 0; level < 2; ++level) {
    const size_t cut = up.rfind('/');
    if (cut == std::string::npos)
      return std::string();
    up.resize(cut);
  }
  return NSBundleIdentifierAtPath(up);
}

VoxCore_ZRCDarwinNotificationCenter::VoxCore_ZRCDarwinNotificationCenter()
    : mainBundleID_(MainBundleIdentifier()) {
  // One in-process registration serves every name; the Darwin registrations are added name by name
  // in addObserverWithName.
  NSNotificationCenterAddInfoObserver(kDarwinRelayNotification, this,
                                      &handleNotification);
}

VoxCore_ZRCDarwinNotificationCenter::~VoxCore_ZRCDarwinNotificationCenter() {
  // Darwin first: a relay in flight may still post to this object.
  CFNotificationCenterRemoveEveryObserver(
      CFNotificationCenterGetDarwinNotifyCenter(), this);
  NSNotificationCenterRemoveObserver(this);
}

void VoxCore_ZRCDarwinNotificationCenter::addObserverWithName(
    const std::string& name,
    Callback callback) {
  addObserverWithName(name, std::move(callback), 0);
}

void VoxCore_ZRCDarwinNotificationCenter::addObserverWithName(
    const std::string& name,
    Callback callback,
    double) {
  if (name.empty())
    return;
  bool existed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto observer = std::make_shared<VoxCore_ZRCDarwinNotificationObserver>();
    observer->name = name;
    observer->callback = std::move(callback);
    existed = observerDic_.count(name) > 0;
    observerDic_[name] = std::move(observer);
  }
  // Adding a known name again only swaps its callback. Registering just the first time keeps one
  // Darwin registration per name, and it is done after lock_ is released.
  if (!existed)
    registerForNotificationsWithName(name);
}

void VoxCore_ZRCDarwinNotificationCenter::removeObserverWithName(
    const std::string& name) {
  {
    // The entry goes first, so a notification that arrives before the Darwin registration is gone
    // finds no callback and is dropped.
    std::lock_guard<std::mutex> hold(lock_);
    observerDic_.erase(name);
  }
  unregisterForNotificationsWithName(name);
}

void VoxCore_ZRCDarwinNotificationCenter::postNotificationName(
    const std::string& name) {
  const std::string full = mainBundleID_ + "_" + name;
  nuvela::LogPrintPlain(kLogInfo, __FILE__, __LINE__,
                   "ZRCDarwinNotificationCenter postNotificationName :%s "
                   "bridge: %s",
                   name.c_str(), full.c_str());
  // The Darwin centre ignores the object and the user info, so both are null and the name is the
  // whole message.
  CFNotificationCenterPostNotification(
      CFNotificationCenterGetDarwinNotifyCenter(), full, nullptr, nullptr, true);
}

void VoxCore_ZRCDarwinNotificationCenter::registerForNotificationsWithName(
    const std::string& name) {
  const std::string full = mainBundleID_ + "_" + name;
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(),
                                  this, &DarwinRelay, full.c_str(), nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
}

void VoxCore_ZRCDarwinNotificationCenter::unregisterForNotificationsWithName(
    const std::string& name) {
  // Must be built exactly as in registerForNotificationsWithName, because the centre finds the
  // registration by observer and full name.
  const std::string full = mainBundleID_ + "_" + name;
  CFNotificationCenterRemoveObserver(CFNotificationCenterGetDarwinNotifyCenter(),
                                     this, full.c_str(), nullptr);
}

void VoxCore_ZRCDarwinNotificationCenter::handleNotification(
    void* context,
    const char*,
    const void* object,
    const NSUserInfo* info) {
  // Another centre's relay is not ours to answer.
  if (object != context || !info)
    return;
  auto* self = static_cast<VoxCore_ZRCDarwinNotificationCenter*>(context);
  auto it = info->find("name");
  if (it == info->end())
    return;
  Callback callback;
  {
    // The callback is copied under the lock and called without it, so it may add or remove
    // observers itself. Removing the observer after this point does not stop the call already
    // posted.
    std::lock_guard<std::mutex> hold(self->lock_);
    auto found = self->observerDic_.find(it->second);
    if (found == self->observerDic_.end() || !found->second->callback)
      return;
    callback = found->second->callback;
  }
  // The closure holds its own copies of the callback and the name, and so needs neither this
  // object nor |info| when it runs.
  PostTo(dispatch_get_main_queue(),
         [callback = std::move(callback), name = it->second] { callback(name); });
}

// ---------------------------------------------------------------------------

VoxCore_ZRCIPCTunnelEndPoint VoxCore_ZRCIPCTunnelEndPoint::ForAppGroup(
    const std::string& group,
    uint16_t port) {
  // Without a group, or when the system gives no container for it, the endpoint falls back to TCP
  // on |port|. Both processes have to come to the same choice, or they never meet.
  std::optional<std::string> container =
      group.empty() ? std::nullopt
                    : NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(
                          group);
  if (container)
    return UnixDomain(*container + "/" + kReplayKitSocketFileName);
  return Tcp(port);
}

VoxCore_ZRCIPCTunnelEndPoint VoxCore_ZRCIPCTunnelEndPoint::Tcp(uint16_t port) {
  VoxCore_ZRCIPCTunnelEndPoint endpoint;
  endpoint.type = kTcp;
  endpoint.port = port;
  return endpoint;
}

VoxCore_ZRCIPCTunnelEndPoint VoxCore_ZRCIPCTunnelEndPoint::UnixDomain(
    const std::string& url) {
  VoxCore_ZRCIPCTunnelEndPoint endpoint;
  endpoint.type = kUnixDomain;
  endpoint.url = url;
  return endpoint;
}

// ---------------------------------------------------------------------------

std::shared_ptr<VoxCore_ZRCIPCTunnelTransport>
VoxCore_ZRCIPCTunnelTransport::initWithEndPoint(
    const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
    std::weak_ptr<ZRCIPCTunnelTransportDelegate> delegate) {
  std::shared_ptr<VoxCore_ZRCIPCTunnelTransport> transport(
      new VoxCore_ZRCIPCTunnelTransport(endpoint, std::move(delegate)));
  // Made here and not in the constructor: FreshSocket passes weak_from_this(), which is empty
  // until a shared_ptr owns the transport.
  transport->socket_ = transport->FreshSocket();
  return transport;
}

VoxCore_ZRCIPCTunnelTransport::VoxCore_ZRCIPCTunnelTransport(
    const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
    std::weak_ptr<ZRCIPCTunnelTransportDelegate> delegate)
    : endpoint_(endpoint),
      delegate_(std::move(delegate)),
      socketQueue_(dispatch_queue_create("ZRCIPCTunnelTransport", nullptr)) {}

VoxCore_ZRCIPCTunnelTransport::~VoxCore_ZRCIPCTunnelTransport() {
  std::shared_ptr<AsyncSocket> socket;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taken out under the lock but closed outside it, so no socket call is made while lock_ is
    // held.
    socket.swap(socket_);
  }
  if (socket) {
    // Clearing the delegate first keeps Disconnect from reporting to an object that is being
    // destroyed.
    socket->SetDelegate({});
    socket->Disconnect();
  }
  dispatch_release(socketQueue_);
}

std::shared_ptr<AsyncSocket> VoxCore_ZRCIPCTunnelTransport::CurrentSocket() const {
  // lock_ guards the pointer, not the socket. The caller gets a strong reference, which keeps the
  // socket alive even if another thread replaces socket_ meanwhile.
  std::lock_guard<std::mutex> hold(lock_);
  return socket_;
}

std::shared_ptr<AsyncSocket> VoxCore_ZRCIPCTunnelTransport::FreshSocket() {
  std::shared_ptr<AsyncSocket> socket =
      AsyncSocket::Create(weak_from_this(), socketQueue_);
  socket->SetIPv4PreferredOverIPv6(false);
  return socket;
}

uint16_t VoxCore_ZRCIPCTunnelTransport::listeningPort() const {
  std::shared_ptr<AsyncSocket> socket = CurrentSocket();
  // Gives the port really bound, which may be above the endpoint's own after retries. Once
  // OnAccept has run, socket_ is the connection and no longer the listener.
  return socket && socket->IsListening() ? socket->localPort() : 0;
}

void VoxCore_ZRCIPCTunnelTransport::sendBuffer(std::vector<uint8_t> bytes) {
  if (std::shared_ptr<AsyncSocket> socket = CurrentSocket())
    socket->WriteData(std::move(bytes));
}

void VoxCore_ZRCIPCTunnelTransport::accept() {
  std::shared_ptr<AsyncSocket> socket;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A closed socket is replaced; a connected or listening one refuses.
    if (!socket_->IsConnected() && !socket_->IsListening())
      socket_ = FreshSocket();
    socket = socket_;
  }
  AsyncSocketError error;
  if (endpoint_.type == VoxCore_ZRCIPCTunnelEndPoint::kUnixDomain) {
    if (!socket->AcceptOnUrl(endpoint_.url, &error)) {
      nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__, "appgroup accept error");
      return;
    }
  } else {
    // Tries consecutive ports and stops at the first that binds: from 9000 it goes on to 9001,
    // then 9002. The error is reset for each attempt, so a failure followed by a success does not
    // reach the check below, and after a full run of failures the last one is reported.
    for (int i = 0; i < kReplayKitTcpPortAttempts; ++i) {
      error = AsyncSocketError();
      if (socket->AcceptOnInterface("127.0.0.1",
                                    static_cast<uint16_t>(endpoint_.port + i),
                                    &error))
        break;
      nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__, "socket accept error");
    }
  }
  if (error.code != 0) {
    nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__,
                     "ZRCIPCTunnelTransport acceptError = %ld",
                     static_cast<long>(error.code));
  }
}

void VoxCore_ZRCIPCTunnelTransport::connect() {
  std::shared_ptr<AsyncSocket> socket;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (socket_->IsConnected())
      return;
    // As in accept(), a socket that is neither connected nor listening is replaced before the new
    // attempt. A listening one is kept, and an error it gives is logged below.
    if (socket_->IsListening() == false)
      socket_ = FreshSocket();
    socket = socket_;
  }
  AsyncSocketError error;
  if (endpoint_.type == VoxCore_ZRCIPCTunnelEndPoint::kUnixDomain)
    socket->ConnectToUrl(endpoint_.url, &error);
  else
    socket->ConnectToHost(endpoint_.host, endpoint_.port, &error);
  if (error.code != 0) {
    nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__,
                     "ZRCIPCTunnelTransport connectError = %ld",
                     static_cast<long>(error.code));
  }
}

void VoxCore_ZRCIPCTunnelTransport::disconnect() {
  if (std::shared_ptr<AsyncSocket> socket = CurrentSocket())
    socket->Disconnect();
}

void VoxCore_ZRCIPCTunnelTransport::readPacketHeader(AsyncSocket* socket) {
  // Reads are queued on the socket, so this may be called while a body is still outstanding; the
  // header is then taken from the bytes behind that body.
  socket->ReadDataToLength(nuvela::replayKit::kTunnelFrameHeaderSize,
                           kTagFrameHeader);
}

void VoxCore_ZRCIPCTunnelTransport::SetNoDelay(AsyncSocket* socket) {
  // Turns off Nagle's algorithm, so that a small frame is not held back until earlier data is
  // acknowledged. A failure is only logged and the connection stays in use.
  const int on = 1;
  const int fd = socket->socketFD();
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
    nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__, "[ProcessDelay] TCP_NODELAY");
}

void VoxCore_ZRCIPCTunnelTransport::OnAccept(AsyncSocket* listener,
                                             std::shared_ptr<AsyncSocket> socket) {
  std::shared_ptr<AsyncSocket> old_listener;
  {
    // The comparison and the swap happen under one hold of the lock, so of two connections from
    // the same listener only the first can match.
    std::lock_guard<std::mutex> hold(lock_);
    if (socket_.get() != listener) {
      // The listener was already replaced by a first connection: one only.
      socket->SetDelegate({});
      socket->Disconnect();
      return;
    }
    old_listener = socket_;
    socket_ = socket;
  }
  // The listener loses its delegate before it closes. OnDisconnect does not look at which socket
  // it is called for, so the listener's end would otherwise be reported as the loss of the new
  // connection.
  old_listener->SetDelegate({});
  old_listener->Disconnect();
  SetNoDelay(socket.get());
  // The delegate hears of the connection before the first header read is queued, so no packet can
  // come ahead of onAccept.
  if (auto delegate = delegate_.lock())
    delegate->onAccept();
  readPacketHeader(socket.get());
}

void VoxCore_ZRCIPCTunnelTransport::OnConnectToHost(AsyncSocket* socket,
                                                    const std::string&,
                                                    uint16_t) {
  SetNoDelay(socket);
  if (auto delegate = delegate_.lock())
    delegate->onConnect();
  readPacketHeader(socket);
}

void VoxCore_ZRCIPCTunnelTransport::OnConnectToUrl(AsyncSocket* socket,
                                                   const std::string&) {
  // No SetNoDelay here, since a Unix domain socket has no TCP options.
  if (auto delegate = delegate_.lock())
    delegate->onConnect();
  readPacketHeader(socket);
}

void VoxCore_ZRCIPCTunnelTransport::OnRead(AsyncSocket* socket,
                                           std::vector<uint8_t> data,
                                           long tag) {
  // The lock is taken once and held for the whole call, so the delegate cannot go away between the
  // size query and the packet.
  std::shared_ptr<ZRCIPCTunnelTransportDelegate> delegate = delegate_.lock();
  if (tag == kTagFrameHeader) {
    uint32_t length = 0;
    nuvela::replayKit::ReadFrameHeader(data.data(), &current_packet_type_, &length);
    // The announced length decides how much is read next, so it is checked before any body read is
    // queued. There is no way to skip such a frame and carry on, because the next header can only
    // be found by way of this length; hence the close, with no further read.
    if (length > kMaxTunnelBodyLength) {
      nuvela::LogPrintPlain(kLogWarning, __FILE__, __LINE__,
                       "ZRCIPCTunnelTransport frame of type %u announces %u "
                       "bytes, over the limit; closing",
                       current_packet_type_, length);
      socket->Disconnect();
      return;
    }
    // A frame without a body is delivered at once with a null body pointer. With no body read to
    // wait for, the next header is simply asked for and the call ends.
    if (length == 0) {
      if (delegate)
        delegate->onReceivePacket(current_packet_type_, nullptr);
      readPacketHeader(socket);
      return;
    }
    // The type, the body and the tail length are members because the rest of the frame arrives in
    // later calls. This relies on reads finishing in the order they were queued: the body is
    // delivered before the next header overwrites current_packet_type_.
    current_body_ = ZRCIPCTunnelBody();
    const size_t head =
        delegate ? delegate->headerSizeForPacketType(current_packet_type_) : 0;
    // With a 40-byte head, a frame of 20000 bytes leaves 19960, at least 16384, and is read as
    // head and tail. One of 5000 bytes is read whole into the tail, with the head left empty.
    // Testing head <= length first keeps the unsigned subtraction from wrapping, and a head size
    // of 0, as when the delegate is gone, also gives a single read.
    if (head > 0 && head <= length && length - head >= kSeparatePayloadFrom) {
      socket->ReadDataToLength(head, kTagBodyHead);
      current_tail_length_ = length - head;
    } else {
      current_tail_length_ = length;
    }
    if (current_tail_length_ > 0)
      socket->ReadDataToLength(current_tail_length_, kTagBody);
    // Asked for now, behind the body: the socket reads on into the next
    // frame without waiting for this queue.
    readPacketHeader(socket);
  } else if (tag == kTagBodyHead) {
    // The head waits in current_body_ until the tail has arrived, and the two are then delivered
    // together.
    current_body_.head = std::move(data);
    if (current_tail_length_ == 0 && delegate)
      delegate->onReceivePacket(current_packet_type_, &current_body_);
  } else if (tag == kTagBody) {
    current_body_.tail = std::move(data);
    // When the delegate is gone the bytes are still consumed, so the stream stays aligned on frame
    // boundaries.
    if (delegate)
      delegate->onReceivePacket(current_packet_type_, &current_body_);
  }
}

// The closed socket stays in socket_ and nothing listens again by itself. The next accept() or
// connect() puts a fresh one in its place.
void VoxCore_ZRCIPCTunnelTransport::OnDisconnect(AsyncSocket*, int) {
  if (auto delegate = delegate_.lock())
    delegate->onDisconnect();
}

// ---------------------------------------------------------------------------

std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer>
VoxCore_ZRCMediaStreamIPCTunnelServer::initWithAppGroup(
    const std::string& group,
    std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
    ReplayKitTunnelSettings settings) {
  // Read before the call below, because the order in which arguments are evaluated is unspecified
  // and |settings| might already be moved from.
  const uint16_t port = settings.tcp_port;
  return initWithEndPoint(VoxCore_ZRCIPCTunnelEndPoint::ForAppGroup(group, port),
                          std::move(delegate), std::move(settings));
}

std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer>
VoxCore_ZRCMediaStreamIPCTunnelServer::initWithEndPoint(
    const VoxCore_ZRCIPCTunnelEndPoint& endpoint,
    std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
    ReplayKitTunnelSettings settings) {
  std::shared_ptr<VoxCore_ZRCMediaStreamIPCTunnelServer> server(
      new VoxCore_ZRCMediaStreamIPCTunnelServer(std::move(delegate),
                                                std::move(settings)));
  // The transport comes second because it needs the finished server as its delegate. It keeps only
  // a weak reference, so the two do not hold each other alive. The other methods use transport_
  // without a null check and depend on this step.
  server->transport_ =
      VoxCore_ZRCIPCTunnelTransport::initWithEndPoint(endpoint, server);
  return server;
}

VoxCore_ZRCMediaStreamIPCTunnelServer::VoxCore_ZRCMediaStreamIPCTunnelServer(
    std::weak_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate,
    ReplayKitTunnelSettings settings)
    : delegate_(std::move(delegate)), settings_(std::move(settings)) {}

VoxCore_ZRCMediaStreamIPCTunnelServer::~VoxCore_ZRCMediaStreamIPCTunnelServer() =
    default;

void VoxCore_ZRCMediaStreamIPCTunnelServer::startListen() {
  transport_->accept();
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::sendSamplePacketWithCmd(
    uint32_t command) {
  transport_->sendBuffer(nuvela::replayKit::SerializeCommand(command));
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::requestIFrame() {
  sendSamplePacketWithCmd(nuvela::replayKit::kIPCTunnelPacketRequestKeyFrame);
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::pause() {
  sendSamplePacketWithCmd(nuvela::replayKit::kIPCTunnelPacketPause);
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::resume() {
  sendSamplePacketWithCmd(nuvela::replayKit::kIPCTunnelPacketResume);
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::stop() {
  // Only the command is sent; the socket stays open. isConnected() turns false at once, yet frames
  // that still arrive are parsed and delivered as before, until the connection ends and
  // onDisconnect follows.
  sendSamplePacketWithCmd(nuvela::replayKit::kIPCTunnelPacketStop);
  isConnected_ = false;
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::sendVersion() {}

void VoxCore_ZRCMediaStreamIPCTunnelServer::sendTime() {
  // A clock given in the settings takes precedence over the process-wide one. It is read right
  // before the system clock, so that the value computed from the two refers to nearly the same
  // moment.
  const uint32_t presentation =
      settings_.presentation_now
          ? settings_.presentation_now()
          : nuvela::PresentationTimestamp::GetInstance()->Now();
  transport_->sendBuffer(nuvela::replayKit::SerializeTime(
      nuvela::replayKit::TunnelTimeOffsetMs(presentation,
                                            CFAbsoluteTimeGetCurrent())));
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::updateEncoderParams(
    const nuvela::replayKit::EncodeParamsTypeHeader& params) {
  transport_->sendBuffer(nuvela::replayKit::SerializeEncodeParams(params));
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::setCoverImage(
    std::unique_ptr<nuvela::replayKit::CoverImagePacket> packet) {
  // The packet is owned here and freed on return, after its serialized bytes have been handed to
  // the transport. A null packet sends nothing.
  if (packet)
    transport_->sendBuffer(nuvela::replayKit::SerializePacket(*packet));
}

bool VoxCore_ZRCMediaStreamIPCTunnelServer::isConnected() const {
  return isConnected_.load();
}

// Empty because this side only accepts: startListen never calls the transport's connect().
void VoxCore_ZRCMediaStreamIPCTunnelServer::onConnect() {}

void VoxCore_ZRCMediaStreamIPCTunnelServer::onAccept() {
  // Set before the delegate is told, so isConnected() is already true inside onConnected.
  isConnected_ = true;
  std::shared_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate = delegate_.lock();
  if (delegate && delegate->onConnected) {
    delegate->onConnected();
    // Follows the handler, so whatever onConnected sends goes out ahead of the time packet.
    // Without a handler no time is sent.
    sendTime();
  }
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::onDisconnect() {
  // Cleared first, so that a handler asking isConnected() sees the connection as gone.
  isConnected_ = false;
  std::shared_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate = delegate_.lock();
  if (delegate && delegate->onDisconnected)
    delegate->onDisconnected();
}

size_t VoxCore_ZRCMediaStreamIPCTunnelServer::headerSizeForPacketType(
    uint32_t type) {
  // This size tells the transport where the typed header ends, so that a large payload is read
  // into a buffer of its own and need not be copied out.
  return nuvela::replayKit::ReceivedHeaderSize(type);
}

void VoxCore_ZRCMediaStreamIPCTunnelServer::onReceivePacket(uint32_t type,
                                                            ZRCIPCTunnelBody* body) {
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
  // A null body leaves both vectors empty, and the parsers are then given empty input. For a frame
  // that was read whole, only the tail holds bytes. Moving the buffers out is fine for the
  // transport, which starts a new body with the next non-empty frame.
  if (body) {
    head = std::move(body->head);
    tail = std::move(body->tail);
  }
  std::shared_ptr<ZRCMediaStreamIPCTunnelServerDelegate> delegate = delegate_.lock();
  switch (type) {
    case nuvela::replayKit::kIPCTunnelPacketLog: {
      auto packet = nuvela::replayKit::ParseLogPacket(std::move(head), std::move(tail));
      // A packet that does not parse is dropped without a message, and the connection goes on with
      // the next frame.
      if (!packet)
        return;
      // Log frames need no delegate. The payload carries a length and no terminator, so the text
      // is built from its range; the temporary LogMessage writes the line when the statement ends.
      base::LogMessage(__FILE__, __LINE__,
                          "-[ZRCMediaStreamIPCTunnelServer onReceivePacket:data:]",
                          base::LOG_INFO)
              .stream()
          << "ReplayKitExt: "
          << std::string(packet->payload.begin(), packet->payload.end());
      return;
    }
    case nuvela::replayKit::kIPCTunnelPacketAudio: {
      auto packet =
          nuvela::replayKit::ParseAudioPacket(std::move(head), std::move(tail));
      // The delegate gets the address of the local variable, so it can move the packet out and
      // keep it without a copy. That address is not valid after this call returns.
      if (packet && delegate && delegate->onReceiveAudioPacket)
        delegate->onReceiveAudioPacket(&packet);
      return;
    }
    case nuvela::replayKit::kIPCTunnelPacketVideo: {
      auto packet =
          nuvela::replayKit::ParseVideoPacket(std::move(head), std::move(tail));
      if (packet && delegate && delegate->onReceiveVideoPacket)
        delegate->onReceiveVideoPacket(&packet);
      return;
    }
    // Other types are ignored. Their bodies have already been read in full, so the next frame is
    // not affected.
    default:
      return;
  }
}
