// Proxy replies to the SOCKS5 handshake, cut into pieces anywhere: the
// first byte picks the credentials and the destination, the next ones the
// piece lengths, the rest is what the proxy sends.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "net/base/net_errors.h"
#include "net/socket/socks5_client_socket.h"
#include "net/test/scripted_stream_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  const uint8_t choice = data[0];
  const size_t piece_count = 1 + data[1] % 8;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < piece_count && 2 + i < size; ++i)
    lengths.push_back(1 + data[2 + i] % 16);
  const size_t start = 2 + piece_count;
  if (start >= size)
    return 0;
  const std::string reply(reinterpret_cast<const char*>(data + start),
                          size - start);
  std::vector<std::string> pieces;
  size_t offset = 0;
  for (size_t i = 0; offset < reply.size(); ++i) {
    const size_t n = lengths[i % lengths.size()];
    pieces.push_back(reply.substr(offset, n));
    offset += n;
  }
  const char* hosts[] = {"0.0.0.0", "::", "127.0.0.1", "relay.test"};
  auto transport = std::make_unique<net::test::ScriptedStreamSocket>(
      pieces, /*async=*/false, /*write_limit=*/1 + (choice >> 4));
  transport->set_peer(net::IpEndpoint(net::IpAddress(127, 0, 0, 1), 1080));
  net::test::ScriptedStreamSocket* raw = transport.get();
  net::Socks5ClientSocket socks(std::move(transport), hosts[choice & 3], 4000);
  socks.SetCredentials((choice & 4) ? "user" : "", (choice & 8) ? "pw" : "");
  const int32_t rv = socks.Connect(net::CompletionOnceCallback());
  CHECK(rv != net::ERR_IO_PENDING);
  // Never reads beyond what the protocol allows: 2 + 2 + 5 + 255 + 2.
  CHECK(raw->bytes_read() <= 266);
  if (rv == net::OK && (choice & 3) < 2) {
    // An associate learns a relay unless the reply named a host.
    CHECK(socks.relay_endpoint().empty() ||
          socks.relay_endpoint().address().size() > 0);
  }
  return 0;
}
