/*
 * Negotiates a SOCKS5 connection through a proxy, then forwards reads and writes to the transport
 * it owns. Connect starts a state machine in DoLoop that sends a greeting, optionally credentials,
 * then the request, and reads a reply to each. Every step shares buffer_, which holds the outgoing
 * message during a write and the reply collected so far during a read; bytes_done_ and
 * read_length_ track the progress of each. When the transport returns ERR_IO_PENDING the loop
 * stops, and OnIoComplete resumes it with the result. Read and Write may be used only after the
 * handshake has completed.
 */
#include "net/socket/socks5_client_socket.h"

#include <string.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

constexpr uint8_t kSocksVersion = 5;
// The username/password exchange carries its own version byte, separate from the 5 that starts the
// other messages.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandUdpAssociate = 3;
// These address types appear both in the request and in the proxy's reply.
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressDomain = 3;
constexpr uint8_t kAddressIPv6 = 4;
// Version, method count, then no authentication, GSSAPI, username/password.
constexpr char kGreeting[] = {5, 3, 0, 1, 2};
// Version, reply code, reserved, address type, first byte of the address.
constexpr size_t kReplyHeaderLength = 5;
// Names, user names and passwords are each sent behind a single length byte, which can hold no
// more than 255.
constexpr size_t kMaxFieldLength = 255;

}  // namespace

Socks5ClientSocket::Socks5ClientSocket(std::unique_ptr<StreamSocket> transport,
                                       const std::string& destination_host,
                                       uint16_t destination_port)
    : transport_(std::move(transport)),
      host_(destination_host),
      port_(destination_port) {}

Socks5ClientSocket::~Socks5ClientSocket() = default;

// Both values are checked before either is stored, so a refused call leaves the earlier
// credentials unchanged.
bool Socks5ClientSocket::SetCredentials(const std::string& user_name,
                                        const std::string& password) {
  if (user_name.size() > kMaxFieldLength || password.size() > kMaxFieldLength) {
    LOG(WARNING) << base::StringPrintf(
        "length of username or password exceeds 255, username.size() = %zu "
        "password.size() = %zu",
        user_name.size(), password.size());
    return false;
  }
  user_name_ = user_name;
  password_ = password;
  return true;
}

// A call after a completed handshake returns OK at once; otherwise the exchange starts from the
// greeting. The callback is kept only if the loop is left waiting, so a result returned directly
// is never also delivered through it.
int32_t Socks5ClientSocket::Connect(CompletionOnceCallback callback) {
  if (completed_handshake_)
    return OK;
  if (!transport_)
    return ERR_SOCKET_NOT_CONNECTED;
  // Refused before anything is sent, because the length would not fit the request's one-byte
  // field.
  if (host_.size() > kMaxFieldLength)
    return ERR_SOCKS_CONNECTION_FAILED;
  next_state_ = State::kGreetWrite;
  buffer_.clear();
  bytes_done_ = 0;
  const int32_t rv = DoLoop(OK);
  if (rv == ERR_IO_PENDING)
    user_callback_ = std::move(callback);
  return rv;
}

// Feeds the finished transport operation back into the loop. The user callback runs only when the
// whole handshake has ended, not after each message, and it comes last because it may destroy this
// object.
void Socks5ClientSocket::OnIoComplete(int32_t result) {
  const int32_t rv = DoLoop(result);
  if (rv != ERR_IO_PENDING && user_callback_)
    std::move(user_callback_).RunOnce(rv);
}

// Runs steps until one has to wait or none follows. The result of each step is the input of the
// next: a write that returns 3 at once enters its completion state with 3, just as a delayed one
// does through OnIoComplete.
int32_t Socks5ClientSocket::DoLoop(int32_t result) {
  int32_t rv = result;
  do {
    const State state = next_state_;
    // Cleared before the step runs, so a handler that returns without choosing a successor ends
    // the loop. Errors and the final success both stop this way.
    next_state_ = State::kNone;
    switch (state) {
      case State::kGreetWrite:
        buffer_.assign(kGreeting, sizeof(kGreeting));
        bytes_done_ = 0;
        rv = DoWrite(State::kGreetWriteComplete);
        break;
      case State::kGreetWriteComplete:
        rv = DoWriteComplete(rv, State::kGreetWriteComplete, State::kGreetRead);
        // The next state is the read only when the whole message has gone out. After a partial
        // write buffer_ still holds unsent bytes and must not be cleared.
        if (next_state_ == State::kGreetRead) {
          buffer_.clear();
          read_length_ = 2;
        }
        break;
      case State::kGreetRead:
        rv = DoRead(State::kGreetReadComplete);
        break;
      case State::kGreetReadComplete:
        rv = DoGreetReadComplete(rv);
        break;
      case State::kAuthWrite:
        buffer_.clear();
        buffer_.push_back(static_cast<char>(kAuthVersion));
        // Each length fits its byte because SetCredentials limits both fields. A 4-byte name and a
        // 6-byte password make a message of 1 + 1 + 4 + 1 + 6 = 13 bytes.
        buffer_.push_back(static_cast<char>(user_name_.size()));
        buffer_ += user_name_;
        buffer_.push_back(static_cast<char>(password_.size()));
        buffer_ += password_;
        bytes_done_ = 0;
        rv = DoWrite(State::kAuthWriteComplete);
        break;
      case State::kAuthWriteComplete:
        rv = DoWriteComplete(rv, State::kAuthWriteComplete, State::kAuthRead);
        if (next_state_ == State::kAuthRead) {
          buffer_.clear();
          read_length_ = 2;
        }
        break;
      case State::kAuthRead:
        rv = DoRead(State::kAuthReadComplete);
        break;
      case State::kAuthReadComplete:
        rv = DoAuthReadComplete(rv);
        break;
      case State::kHandshakeWrite:
        if (!BuildRequest()) {
          rv = ERR_SOCKS_CONNECTION_FAILED;
          break;
        }
        rv = DoWrite(State::kHandshakeWriteComplete);
        break;
      case State::kHandshakeWriteComplete:
        rv = DoWriteComplete(rv, State::kHandshakeWriteComplete,
                             State::kHandshakeRead);
        if (next_state_ == State::kHandshakeRead) {
          buffer_.clear();
          // Starts with the fixed part of the reply; DoHandshakeReadComplete raises this once the
          // address type is known.
          read_length_ = kReplyHeaderLength;
        }
        break;
      case State::kHandshakeRead:
        rv = DoRead(State::kHandshakeReadComplete);
        break;
      case State::kHandshakeReadComplete:
        rv = DoHandshakeReadComplete(rv);
        break;
      // Reached when a completion arrives although no step is expected, for example after
      // Disconnect has reset the state.
      case State::kNone:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_state_ != State::kNone);
  return rv;
}

// Sets the completion state before calling the transport, so immediate and delayed results
// continue at the same place. The unsent bytes are copied into a reference-counted buffer, the
// form the transport takes. The weak pointer keeps a late completion from reaching a destroyed
// object.
int32_t Socks5ClientSocket::DoWrite(State complete_state) {
  next_state_ = complete_state;
  const size_t left = buffer_.size() - bytes_done_;
  io_buffer_ =
      base::MakeRefCounted<IoBufferWithSize>(static_cast<int32_t>(left));
  memcpy(io_buffer_->data(), buffer_.data() + bytes_done_, left);
  return transport_->Write(io_buffer_.get(), static_cast<int32_t>(left),
                           base::BindOnce(&Socks5ClientSocket::OnIoComplete,
                                          weak_factory_.GetWeakPtr()));
}

// With 13 bytes to send and 5 accepted, bytes_done_ becomes 5 and DoWrite sends the remaining 8,
// returning to the same completion state. A count of 0 is treated as failure, since repeating it
// might make no progress.
int32_t Socks5ClientSocket::DoWriteComplete(int32_t result,
                                            State again,
                                            State next) {
  if (result < 0)
    return result;
  if (result == 0)
    return ERR_SOCKS_CONNECTION_FAILED;
  bytes_done_ += static_cast<size_t>(result);
  if (bytes_done_ > buffer_.size())
    return ERR_UNEXPECTED;
  if (bytes_done_ < buffer_.size())
    return DoWrite(again);
  next_state_ = next;
  return OK;
}

int32_t Socks5ClientSocket::DoRead(State complete_state) {
  next_state_ = complete_state;
  // Asks for exactly the missing bytes and no more. Anything the proxy sends after its reply stays
  // in the transport for the caller's first Read.
  const size_t missing = read_length_ - buffer_.size();
  io_buffer_ =
      base::MakeRefCounted<IoBufferWithSize>(static_cast<int32_t>(missing));
  return transport_->Read(io_buffer_.get(), static_cast<int32_t>(missing),
                          base::BindOnce(&Socks5ClientSocket::OnIoComplete,
                                         weak_factory_.GetWeakPtr()));
}

bool Socks5ClientSocket::TakeRead(int32_t result, int32_t* error) {
  if (result < 0) {
    *error = result;
    return false;
  }
  if (result == 0) {
    *error = ERR_SOCKS_CONNECTION_FAILED;
    return false;
  }
  buffer_.append(io_buffer_->data(), static_cast<size_t>(result));
  return true;
}

int32_t Socks5ClientSocket::DoGreetReadComplete(int32_t result) {
  int32_t error = OK;
  if (!TakeRead(result, &error))
    return error;
  // A reply may arrive in pieces; buffer_ keeps the first byte and the next read asks for the
  // second.
  if (buffer_.size() < read_length_) {
    next_state_ = State::kGreetRead;
    return OK;
  }
  if (static_cast<uint8_t>(buffer_[0]) != kSocksVersion)
    return ERR_SOCKS_CONNECTION_FAILED;
  const uint8_t method = static_cast<uint8_t>(buffer_[1]);
  if (method == kMethodNone) {
    next_state_ = State::kHandshakeWrite;
    return OK;
  }
  // The proxy chooses the method: credentials are sent only if it asks for them, and a method not
  // handled here ends the handshake.
  if (method == kMethodUserPassword) {
    next_state_ = State::kAuthWrite;
    return OK;
  }
  return ERR_SOCKS_CONNECTION_FAILED;
}

int32_t Socks5ClientSocket::DoAuthReadComplete(int32_t result) {
  int32_t error = OK;
  if (!TakeRead(result, &error))
    return error;
  if (buffer_.size() < read_length_) {
    next_state_ = State::kAuthRead;
    return OK;
  }
  // The second byte is the status, and anything but 0 means that the credentials were rejected.
  if (buffer_[1] != 0)
    return ERR_SOCKS_CONNECTION_FAILED;
  next_state_ = State::kHandshakeWrite;
  return OK;
}

// Builds the message from the form of host_: an IP literal is sent as raw address bytes, anything
// else as a length-prefixed name for the proxy to resolve. An 11-byte name gives 4 + 1 + 11 + 2 =
// 18 bytes.
bool Socks5ClientSocket::BuildRequest() {
  buffer_.clear();
  bytes_done_ = 0;
  buffer_.push_back(static_cast<char>(kSocksVersion));
  IpAddress address;
  if (address.AssignFromIpLiteral(host_)) {
    buffer_.push_back(static_cast<char>(address.IsZero() ? kCommandUdpAssociate
                                                         : kCommandConnect));
    buffer_.push_back(0);
    buffer_.push_back(
        static_cast<char>(address.IsIPv4() ? kAddressIPv4 : kAddressIPv6));
    buffer_.append(reinterpret_cast<const char*>(address.bytes()),
                   address.size());
  } else {
    if (host_.size() > kMaxFieldLength)
      return false;
    buffer_.push_back(static_cast<char>(kCommandConnect));
    buffer_.push_back(0);
    buffer_.push_back(static_cast<char>(kAddressDomain));
    buffer_.push_back(static_cast<char>(host_.size()));
    buffer_ += host_;
  }
  // The port goes out high byte first: 443 is sent as 1 and then 187.
  buffer_.push_back(static_cast<char>(port_ >> 8));
  buffer_.push_back(static_cast<char>(port_ & 0xFF));
  return true;
}

// Handles the reply in two passes, because its length depends on the address type. The first pass
// checks the 5-byte header and works out the full length; the second has the complete reply.
int32_t Socks5ClientSocket::DoHandshakeReadComplete(int32_t result) {
  int32_t error = OK;
  if (!TakeRead(result, &error))
    return error;
  if (buffer_.size() < read_length_) {
    next_state_ = State::kHandshakeRead;
    return OK;
  }
  // Identifies the first pass. The full lengths set below are at least 7, so this cannot match
  // again once the header has been handled.
  if (read_length_ == kReplyHeaderLength) {
    if (static_cast<uint8_t>(buffer_[0]) != kSocksVersion || buffer_[1] != 0 ||
        buffer_[2] != 0) {
      return ERR_SOCKS_CONNECTION_FAILED;
    }
    switch (static_cast<uint8_t>(buffer_[3])) {
      case kAddressIPv4:
        // The totals count the 4 bytes before the address and the 2-byte port: 4 + 4 + 2 = 10 here
        // and 4 + 16 + 2 = 22 for IPv6.
        read_length_ = 10;
        break;
      case kAddressIPv6:
        read_length_ = 22;
        break;
      case kAddressDomain:
        // For a name, the fifth header byte is its length: 11 gives 5 + 11 + 2 = 18 bytes in
        // total.
        read_length_ =
            kReplyHeaderLength + static_cast<uint8_t>(buffer_[4]) + 2;
        break;
      default:
        return ERR_SOCKS_CONNECTION_FAILED;
    }
    // buffer_ is kept, so the next read asks only for the rest, which is 5 bytes for an IPv4
    // reply.
    next_state_ = State::kHandshakeRead;
    return OK;
  }
  // Must come before buffer_ is cleared, since it parses the reply from there.
  ReadRelayEndpoint();
  completed_handshake_ = true;
  buffer_.clear();
  io_buffer_ = nullptr;
  return OK;
}

// Does nothing unless the request was a UDP associate, recognized by the same all-zero test as in
// BuildRequest. A reply that names a host instead of an address leaves relay_endpoint_ unchanged.
void Socks5ClientSocket::ReadRelayEndpoint() {
  IpAddress destination;
  if (!destination.AssignFromIpLiteral(host_) || !destination.IsZero())
    return;
  const uint8_t type = static_cast<uint8_t>(buffer_[3]);
  size_t size = 0;
  if (type == kAddressIPv4 && buffer_.size() == 10)
    size = IpAddress::kIPv4AddressSize;
  else if (type == kAddressIPv6 && buffer_.size() == 22)
    size = IpAddress::kIPv6AddressSize;
  else
    return;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
  // The address starts after version, reply code, reserved byte and type. The port follows it, at
  // offsets 8 and 9 for IPv4 or 20 and 21 for IPv6; bytes 4 and 56 mean 4 * 256 + 56 = 1080.
  IpAddress bound(bytes + 4, size);
  const uint16_t port =
      static_cast<uint16_t>((bytes[4 + size] << 8) | bytes[5 + size]);
  // A proxy that binds the relay to every interface names no address of its
  // own; datagrams then go to the address the control connection reached.
  IpEndpoint proxy;
  if (bound.IsZero() && transport_->GetPeerAddress(&proxy) == OK)
    bound = proxy.address();
  relay_endpoint_ = IpEndpoint(bound, port);
}

// Drops a pending Connect without running its callback. If a completion still arrives, DoLoop
// finds kNone and OnIoComplete has no callback to run.
void Socks5ClientSocket::Disconnect() {
  completed_handshake_ = false;
  if (transport_)
    transport_->Disconnect();
  user_callback_.Reset();
  next_state_ = State::kNone;
}

bool Socks5ClientSocket::IsConnected() const {
  return completed_handshake_ && transport_ && transport_->IsConnected();
}

// The caller's callback goes straight to the transport, so a read that completes later bypasses
// OnIoComplete and the handshake states.
int32_t Socks5ClientSocket::Read(IoBuffer* buffer,
                                 int32_t length,
                                 CompletionOnceCallback callback) {
  DCHECK(completed_handshake_);
  const int32_t rv = transport_->Read(buffer, length, std::move(callback));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

int32_t Socks5ClientSocket::ReadIfReady(IoBuffer* /*buffer*/,
                                        int32_t /*length*/,
                                        CompletionOnceCallback /*callback*/) {
  return ERR_READ_IF_READY_NOT_IMPLEMENTED;
}

int32_t Socks5ClientSocket::CancelReadIfReady() {
  return ERR_READ_IF_READY_NOT_IMPLEMENTED;
}

int32_t Socks5ClientSocket::Write(IoBuffer* buffer,
                                  int32_t length,
                                  CompletionOnceCallback callback) {
  DCHECK(completed_handshake_);
  const int32_t rv = transport_->Write(buffer, length, std::move(callback));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

// This is the transport's peer, the proxy, not the destination passed to the constructor.
// ReadRelayEndpoint uses the same address when the proxy reports an all-zero one.
int32_t Socks5ClientSocket::GetPeerAddress(IpEndpoint* address) const {
  return transport_->GetPeerAddress(address);
}

int32_t Socks5ClientSocket::GetLocalAddress(IpEndpoint* address) const {
  return transport_->GetLocalAddress(address);
}

int32_t Socks5ClientSocket::SetReceiveBufferSize(int32_t size) {
  return transport_->SetReceiveBufferSize(size);
}

int32_t Socks5ClientSocket::SetSendBufferSize(int32_t size) {
  return transport_->SetSendBufferSize(size);
}

bool Socks5ClientSocket::SetKeepAlive(bool enable, int32_t delay_seconds) {
  return transport_->SetKeepAlive(enable, delay_seconds);
}

bool Socks5ClientSocket::SetNoDelay(bool no_delay) {
  return transport_->SetNoDelay(no_delay);
}

}  // namespace net
