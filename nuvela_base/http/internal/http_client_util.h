// Pure helpers of the HTTP client: request preparation (environment proxy
// rewrite, user agent), status and transport-error mapping, the download
// throttle's arithmetic and the remote endpoint of a reply. Any thread.
#ifndef NUVELA_BASE_HTTP_INTERNAL_HTTP_CLIENT_UTIL_H_
#define NUVELA_BASE_HTTP_INTERNAL_HTTP_CLIENT_UTIL_H_

#include <stdint.h>

#include <string>

#include "net/base/ip_address.h"
#include "nuvela_base/http/http_client.h"

namespace nuvela {
namespace http_internal {

// With a non-zero |proxy_appid| and a non-empty |proxy_domain|, a URL with a
// host is sent to |proxy_domain| followed by the URL's path (query and
// fragment are dropped) with "X-Mova-Real-Host" and "X-Mova-Sdkappid"; a
// non-empty |user_agent| sets "User-Agent". Headers replace same-named
// ones. Returns whether |*out| (a changed copy) was written.
bool PrepareRequest(const HttpRequest& request,
                    const std::string& proxy_domain,
                    uint32_t proxy_appid,
                    const std::string& user_agent,
                    HttpRequest* out);

// The status_code of an HTTP status: itself when listed, else 1999.
int32_t MapHttpStatus(long status);
// The status_code of a libcurl result (a CURLcode value), 1001-1010 or
// 1999.
int32_t MapTransportError(int curl_code);
// The standard reason phrase of |status| ("Unknown" when none).
const char* ReasonPhrase(long status);

// Delay in ms before a throttled transfer may go on, 0 when it keeps within
// |limit| bytes per second having received |received| bytes in
// |elapsed_ms| (0 counts as 1).
int64_t ThrottleDelayMs(int64_t received, int64_t elapsed_ms, int64_t limit);

// |ip| (numeric text) with the port of |url|: its own, else 80 for http and
// 443 for https, else 0. Empty when |ip| is no IP literal.
net::IpEndpoint RemoteEndpointFor(const std::string& url,
                                  const std::string& ip);

// |url| as sent: kept when it already holds a percent escape with
// upper-case hex digits or a bracketed host, else every byte outside the
// URL-query set (letters, digits and !$&'()*+,-./:;=?@_~) percent-encoded.
std::string EncodeUrlIfNeeded(const std::string& url);

}  // namespace http_internal
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_INTERNAL_HTTP_CLIENT_UTIL_H_
