/*
 * Turns an error code into its printable name through a switch generated from the shared error
 * list.
 */
#include "net/base/net_errors.h"

namespace net {

std::string NetErrorToString(int32_t error) {
  if (error == OK)
    return "net::OK";
  const char* name = "<unknown>";
  switch (error) {
// Each list entry expands to one case, so two entries with the same value would not compile.
#define NET_ERROR(label, value) \
  case value:                   \
    name = #label;              \
    break;
#include "net/base/net_error_list.h"
#undef NET_ERROR
    default:
      break;
  }
  return std::string("net::ERR_") + name;
}

}  // namespace net
