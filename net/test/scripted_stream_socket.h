// ScriptedStreamSocket: a StreamSocket that answers reads from a script of
// byte pieces and records every byte written, for the protocol layers over
// a stream (the SOCKS5 handshake) without a peer.
//
//   auto transport = std::make_unique<net::test::ScriptedStreamSocket>(
//       std::vector<std::string>{"\x05", "\x00"}, /*async=*/false);
//   auto* raw = transport.get();
//   net::Socks5ClientSocket socks(std::move(transport), "0.0.0.0", 4000);
//   socks.Connect(...);
//   raw->written();      // "\x05\x03\x00\x01\x02..."
//   raw->bytes_read();   // how much of the script was consumed
//
// Each read returns at most the rest of the current piece. After the last
// piece reads return 0 (end of stream). Writes take at most |write_limit|
// bytes each. With |async| every read and write completes through a task
// on the calling thread's default runner. Threading: the creating thread.
#ifndef NET_TEST_SCRIPTED_STREAM_SOCKET_H_
#define NET_TEST_SCRIPTED_STREAM_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "net/socket/stream_socket.h"

namespace net {
namespace test {

class ScriptedStreamSocket : public StreamSocket {
 public:
  ScriptedStreamSocket(std::vector<std::string> pieces,
                       bool async,
                       size_t write_limit = 1 << 20);
  ~ScriptedStreamSocket() override;

  const std::string& written() const { return written_; }
  size_t bytes_read() const { return bytes_read_; }
  int read_calls() const { return read_calls_; }
  void set_peer(const IpEndpoint& peer) { peer_ = peer; }

  // StreamSocket:
  int32_t Connect(CompletionOnceCallback callback) override;
  void Disconnect() override;
  bool IsConnected() const override;
  int32_t Read(IoBuffer* buffer,
               int32_t length,
               CompletionOnceCallback callback) override;
  int32_t ReadIfReady(IoBuffer* buffer,
                      int32_t length,
                      CompletionOnceCallback callback) override;
  int32_t Write(IoBuffer* buffer,
                int32_t length,
                CompletionOnceCallback callback) override;
  int32_t GetPeerAddress(IpEndpoint* address) const override;
  int32_t GetLocalAddress(IpEndpoint* address) const override;
  int32_t SetReceiveBufferSize(int32_t size) override;
  int32_t SetSendBufferSize(int32_t size) override;
  bool SetKeepAlive(bool enable, int32_t delay_seconds) override;
  bool SetNoDelay(bool no_delay) override;

 private:
  int32_t TakeRead(IoBuffer* buffer, int32_t length);
  int32_t TakeWrite(IoBuffer* buffer, int32_t length);
  void Finish(CompletionOnceCallback callback, int32_t result);

  std::vector<std::string> pieces_;
  size_t piece_ = 0;
  size_t offset_ = 0;
  const bool async_;
  const size_t write_limit_;
  std::string written_;
  size_t bytes_read_ = 0;
  int read_calls_ = 0;
  bool connected_ = true;
  IpEndpoint peer_;
  base::WeakPtrFactory<ScriptedStreamSocket> weak_factory_{this};
};

}  // namespace test
}  // namespace net

#endif  // NET_TEST_SCRIPTED_STREAM_SOCKET_H_
