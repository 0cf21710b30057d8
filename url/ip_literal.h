// Conversions of IP address literals between URL host text and bytes.
//
//   unsigned char bytes[4];
//   int32_t count;
//   if (url::ParseIPv4Literal(text, host, bytes, &count) == url::kIPv4Valid)
//     ...
//
// IPv4 hosts accept the historical forms that resolvers accept: decimal,
// octal (leading 0) and hexadecimal (leading 0x) components, and fewer than
// four components, the last of which fills the remaining bytes ("0x7f.1" and
// "2130706433" are both 127.0.0.1). IPv6 hosts are bracketed ("[::1]").
// All functions are pure and may be called from any thread.

#ifndef URL_IP_LITERAL_H_
#define URL_IP_LITERAL_H_

#include <stdint.h>

#include "url/growable_text_buffer.h"
#include "url/url_parse.h"

namespace url {

// Outcome of ParseIPv4Literal.
enum IPv4ParseResult : int32_t {
  // The host is not written like an IPv4 address (e.g. a host name).
  kIPv4NotLiteral = 0,
  // The host looks like an IPv4 address but is out of range.
  kIPv4Invalid = 1,
  // The host is an IPv4 address.
  kIPv4Valid = 2,
};

// Parses the |host| component of |spec| as an IPv4 literal. Only on
// kIPv4Valid are |address| (network order) and |num_components| (how many
// dot-separated numbers the text had) written.
IPv4ParseResult ParseIPv4Literal(const char* spec,
                                 const UrlComponent& host,
                                 unsigned char address[4],
                                 int32_t* num_components);

// Parses the |host| component of |spec|, including its brackets, as an IPv6
// literal; may end in an embedded IPv4 address ("[::ffff:1.2.3.4]"). Only on
// success is |address| (network order) written.
bool ParseIPv6Literal(const char* spec,
                      const UrlComponent& host,
                      unsigned char address[16]);

// Appends the dotted-decimal form of |address|.
void AppendIPv4Text(const unsigned char address[4], GrowableTextBuffer* output);

// Appends the shortest form of |address| without brackets: lower-case hex
// groups with the longest run of two or more zero groups written as "::".
void AppendIPv6Text(const unsigned char address[16],
                    GrowableTextBuffer* output);

}  // namespace url

#endif  // URL_IP_LITERAL_H_
