/*
 * Connects to a list of addresses in order until one accepts, then passes reads, writes and
 * options on to the underlying TCP socket. Connect starts a small state machine, DoConnectLoop,
 * which alternates between DoConnect and DoConnectComplete and is re-entered from
 * OnConnectComplete when an attempt finishes later. The current index says which address is being
 * tried and later which one is the peer. A bound local endpoint is remembered, so that sockets
 * opened for later addresses are bound to it too.
 */
#include "net/socket/tcp_client_socket.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "net/base/net_errors.h"

namespace net {

TcpClientSocket::TcpClientSocket(const AddressList& addresses)
    : addresses_(addresses) {}

TcpClientSocket::~TcpClientSocket() = default;

int32_t TcpClientSocket::Bind(const IpEndpoint& endpoint) {
  // Refuses once a connect has picked an address, after an earlier successful Bind, or while a
  // socket is open.
  if (current_address_index_ >= 0 || bind_address_ || socket_.IsOpen())
    return ERR_UNEXPECTED;
  int32_t rv = socket_.Open(endpoint.GetSockAddrFamily());
  if (rv != OK)
    return rv;
  rv = socket_.Bind(endpoint);
  // Closing puts the object back to unopened and bind_address_ stays unset, so a failed Bind does
  // not block another Bind or a plain Connect.
  if (rv != OK) {
    socket_.Close();
    return rv;
  }
  bind_address_ = endpoint;
  return OK;
}

int32_t TcpClientSocket::Connect(CompletionOnceCallback callback) {
  if (socket_.IsConnected())
    return OK;
  if (addresses_.empty())
    return ERR_ADDRESS_INVALID;
  connection_attempts_.clear();
  current_address_index_ = 0;
  next_connect_state_ = ConnectState::kConnect;
  const int32_t rv = DoConnectLoop(OK);
  // The callback is kept only for a pending connect. An immediate result is just returned and the
  // callback is never run.
  if (rv == ERR_IO_PENDING)
    connect_callback_ = std::move(callback);
  return rv;
}

// The state is cleared before each step, so a step that sets no successor ends the loop. With two
// addresses and the first refusing at once: kConnect returns the error, kConnectComplete records
// it and sets kConnect again, and the second address is tried.
int32_t TcpClientSocket::DoConnectLoop(int32_t result) {
  int32_t rv = result;
  do {
    const ConnectState state = next_connect_state_;
    next_connect_state_ = ConnectState::kNone;
    switch (state) {
      case ConnectState::kConnect:
        rv = DoConnect();
        break;
      case ConnectState::kConnectComplete:
        rv = DoConnectComplete(rv);
        break;
      case ConnectState::kNone:
        NOTREACHED();
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_connect_state_ != ConnectState::kNone);
  return rv;
}

int32_t TcpClientSocket::DoConnect() {
  const IpEndpoint& endpoint = addresses_[current_address_index_];
  // Set before anything can fail, so that an error from opening or binding also reaches
  // DoConnectComplete and moves on to the next address.
  next_connect_state_ = ConnectState::kConnectComplete;
  // A socket opened by Bind is used as it is for the first address. After a failed attempt it has
  // been closed, so a new one is opened with the family of the next address and bound again.
  if (!socket_.IsOpen()) {
    int32_t rv = socket_.Open(endpoint.GetSockAddrFamily());
    if (rv != OK)
      return rv;
    socket_.SetNoDelay(true);
    if (bind_address_) {
      rv = socket_.Bind(*bind_address_);
      if (rv != OK) {
        socket_.Close();
        return rv;
      }
    }
  }
  return socket_.Connect(endpoint,
                         base::BindOnce(&TcpClientSocket::OnConnectComplete,
                                        weak_factory_.GetWeakPtr()));
}

int32_t TcpClientSocket::DoConnectComplete(int32_t result) {
  if (result == OK)
    return OK;
  // A suspended network says nothing about this address: the attempt is not recorded, the socket
  // stays open and no further address is tried.
  if (result == ERR_NETWORK_IO_SUSPENDED)
    return result;
  connection_attempts_.push_back(
      ConnectionAttempt{addresses_[current_address_index_], result});
  socket_.Close();
  // With three addresses, indexes 0 and 1 advance and a failure at index 2 becomes the result of
  // Connect. OK here only means "go on"; the error just seen survives in connection_attempts_.
  if (current_address_index_ + 1 < static_cast<int32_t>(addresses_.size())) {
    ++current_address_index_;
    next_connect_state_ = ConnectState::kConnect;
    return OK;
  }
  return result;
}

// The callback runs as the last step, so no member is touched after the owner's code has had
// control.
void TcpClientSocket::OnConnectComplete(int32_t result) {
  const int32_t rv = DoConnectLoop(result);
  if (rv != ERR_IO_PENDING)
    std::move(connect_callback_).RunOnce(rv);
}

// bind_address_ is kept: a later Connect binds to it again, and another Bind is still refused. The
// waiting connect callback is dropped without being run.
void TcpClientSocket::Disconnect() {
  socket_.Close();
  current_address_index_ = -1;
  next_connect_state_ = ConnectState::kNone;
  connect_callback_.Reset();
}

bool TcpClientSocket::IsConnected() const {
  return socket_.IsConnected();
}

int32_t TcpClientSocket::Read(IoBuffer* buffer,
                              int32_t length,
                              CompletionOnceCallback callback) {
  // Bytes are counted either here, when the read finishes at once, or in DidCompleteRead, when it
  // was pending, so none count twice. End of stream and errors change neither the flag nor the
  // total.
  const int32_t rv = socket_.Read(
      buffer, length,
      base::BindOnce(&TcpClientSocket::DidCompleteRead,
                     weak_factory_.GetWeakPtr(), std::move(callback)));
  if (rv > 0) {
    was_ever_used_ = true;
    total_received_bytes_ += rv;
  }
  return rv;
}

int32_t TcpClientSocket::ReadIfReady(IoBuffer* buffer,
                                     int32_t length,
                                     CompletionOnceCallback callback) {
  // The callback is handed down unwrapped, so only bytes returned directly by this call are
  // counted.
  const int32_t rv = socket_.ReadIfReady(buffer, length, std::move(callback));
  if (rv > 0) {
    was_ever_used_ = true;
    total_received_bytes_ += rv;
  }
  return rv;
}

int32_t TcpClientSocket::Write(IoBuffer* buffer,
                               int32_t length,
                               CompletionOnceCallback callback) {
  const int32_t rv = socket_.Write(
      buffer, length,
      base::BindOnce(&TcpClientSocket::DidCompleteWrite,
                     weak_factory_.GetWeakPtr(), std::move(callback)));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

void TcpClientSocket::DidCompleteRead(CompletionOnceCallback callback,
                                      int32_t result) {
  if (result > 0) {
    was_ever_used_ = true;
    total_received_bytes_ += result;
  }
  std::move(callback).RunOnce(result);
}

void TcpClientSocket::DidCompleteWrite(CompletionOnceCallback callback,
                                       int32_t result) {
  if (result > 0)
    was_ever_used_ = true;
  std::move(callback).RunOnce(result);
}

int32_t TcpClientSocket::GetPeerAddress(IpEndpoint* address) const {
  // The peer is the list entry that connected, not an answer from the system, so the index must
  // stay unchanged while connected.
  if (!socket_.IsConnected())
    return ERR_SOCKET_NOT_CONNECTED;
  *address = addresses_[current_address_index_];
  return OK;
}

int32_t TcpClientSocket::GetLocalAddress(IpEndpoint* address) const {
  return socket_.GetLocalAddress(address);
}

int32_t TcpClientSocket::SetReceiveBufferSize(int32_t size) {
  return socket_.SetReceiveBufferSize(size);
}

int32_t TcpClientSocket::SetSendBufferSize(int32_t size) {
  return socket_.SetSendBufferSize(size);
}

bool TcpClientSocket::SetKeepAlive(bool enable, int32_t delay_seconds) {
  return socket_.SetTCPKeepAlive(enable, delay_seconds);
}

bool TcpClientSocket::SetNoDelay(bool no_delay) {
  return socket_.SetNoDelay(no_delay);
}

}  // namespace net
