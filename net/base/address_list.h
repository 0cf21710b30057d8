// AddressList: the endpoints a connection tries in order, with an optional
// canonical name; SockaddrStorage: room for any platform socket address.
//
//   net::AddressList list(net::IpEndpoint(address, 1080));
//   list.push_back(other);            // tried second
//   for (const net::IpEndpoint& e : list) ...
//
//   net::SockaddrStorage storage;     // addr_len 128
//   endpoint.ToSockAddr(storage.addr, &storage.addr_len);
//
// Plain values; any thread may use its own copies.
#ifndef NET_BASE_ADDRESS_LIST_H_
#define NET_BASE_ADDRESS_LIST_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace net {

class AddressList {
 public:
  AddressList();
  explicit AddressList(const IpEndpoint& endpoint);
  AddressList(const IpAddress& address, uint16_t port);
  AddressList(const AddressList& other);
  AddressList& operator=(const AddressList& other);
  ~AddressList();

  void push_back(const IpEndpoint& endpoint) { endpoints_.push_back(endpoint); }
  size_t size() const { return endpoints_.size(); }
  bool empty() const { return endpoints_.empty(); }
  const IpEndpoint& operator[](size_t index) const { return endpoints_[index]; }
  const IpEndpoint& front() const { return endpoints_.front(); }
  std::vector<IpEndpoint>::const_iterator begin() const {
    return endpoints_.begin();
  }
  std::vector<IpEndpoint>::const_iterator end() const {
    return endpoints_.end();
  }

  const std::string& canonical_name() const { return canonical_name_; }
  void set_canonical_name(const std::string& name) { canonical_name_ = name; }

 private:
  std::vector<IpEndpoint> endpoints_;
  std::string canonical_name_;
};

// 128 bytes for a sockaddr of any family, with its length (128 when made).
// A copy points at its own storage.
struct SockaddrStorage {
  SockaddrStorage();
  SockaddrStorage(const SockaddrStorage& other);
  SockaddrStorage& operator=(const SockaddrStorage& other);

  sockaddr_storage addr_storage;
  socklen_t addr_len;
  sockaddr* const addr;
};

}  // namespace net

#endif  // NET_BASE_ADDRESS_LIST_H_
