// Datagrams from a SOCKS5 relay: any bytes, any length.
#include <stddef.h>
#include <stdint.h>

#include "base/logging.h"
#include "nuvela_base/udp_async_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::IpEndpoint source;
  size_t header = 0;
  if (nuvela::ParseSocks5UdpDatagram(data, size, &source, &header)) {
    // Four leading bytes, the address and a two-byte port: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 =
    // 22 for IPv6. A failed CHECK aborts the run.
    CHECK(header == 10 || header == 22);
    CHECK(size > header);
    CHECK(data[0] == 0 && data[1] == 0 && data[2] == 0);
    CHECK(source.address().size() == (header == 10 ? 4u : 16u));
  }
  return 0;
}
