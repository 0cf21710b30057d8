/*
 * Builds and copies the endpoint list and the socket address holder; the list relies on
 * member-wise copies, while the holder needs its own copy code because it contains a pointer into
 * itself.
 */
#include "net/base/address_list.h"

#include <string.h>

namespace net {

AddressList::AddressList() = default;

AddressList::AddressList(const IpEndpoint& endpoint) {
  endpoints_.push_back(endpoint);
}

AddressList::AddressList(const IpAddress& address, uint16_t port)
    : AddressList(IpEndpoint(address, port)) {}

AddressList::AddressList(const AddressList& other) = default;
AddressList& AddressList::operator=(const AddressList& other) = default;
AddressList::~AddressList() = default;

SockaddrStorage::SockaddrStorage()
    : addr_storage(),
      addr_len(sizeof(addr_storage)),
      addr(reinterpret_cast<sockaddr*>(&addr_storage)) {}

SockaddrStorage::SockaddrStorage(const SockaddrStorage& other)
    : addr_storage(),
      addr_len(other.addr_len),
      addr(reinterpret_cast<sockaddr*>(&addr_storage)) {
  // Only the first addr_len bytes are copied, so addr_len must not exceed sizeof(addr_storage);
  // the rest stays zero from the initialiser.
  memcpy(&addr_storage, &other.addr_storage, addr_len);
}

SockaddrStorage& SockaddrStorage::operator=(const SockaddrStorage& other) {
  addr_len = other.addr_len;
  // addr is const and already points at this object's storage, so only the length and bytes
  // change.
  memcpy(&addr_storage, &other.addr_storage, addr_len);
  return *this;
}

}  // namespace net
