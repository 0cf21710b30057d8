/*
 * Stateless helpers for an HTTP client built on libcurl. Before a transfer they rewrite a request
 * for a proxy and User-Agent and percent-encode a URL; afterwards they turn HTTP statuses and curl
 * codes into the client's own numbers. Others work out a bandwidth pause and the remote endpoint.
 * The URL-reading functions share one pattern: parse into component offsets, then cut the text out
 * with a small helper that yields an empty string for an absent component.
 */
#include "nuvela_base/http/internal/http_client_util.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include "url/url_parse.h"

namespace nuvela {
namespace http_internal {

namespace {

std::string Piece(const std::string& text, const url::UrlComponent& c) {
  // Tested before the casts, since a negative length would become a huge size_t.
  if (c.length <= 0)
    return std::string();
  return text.substr(static_cast<size_t>(c.begin),
                     static_cast<size_t>(c.length));
}

// Folds only ASCII letters of text, so lower must already be lower case.
bool LowerEquals(const std::string& text, const char* lower) {
  size_t i = 0;
  for (; i < text.size() && lower[i]; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i])
      return false;
  }
  // Both strings must end together: "http" against "https" stops at i = 4 with 's' left over,
  // giving false.
  return i == text.size() && !lower[i];
}

}  // namespace

// Writes to out only when it returns true; on false the caller must go on using request.
bool PrepareRequest(const HttpRequest& request,
                    const std::string& proxy_domain,
                    uint32_t proxy_appid,
                    const std::string& user_agent,
                    HttpRequest* out) {
  bool changed = false;
  if (proxy_appid != 0 && !proxy_domain.empty()) {
    url::UrlParsed parsed;
    url::ParseStandardUrl(request.url.data(),
                          static_cast<int32_t>(request.url.size()), &parsed);
    const std::string host = Piece(request.url, parsed.host);
    if (!host.empty()) {
      *out = request;
      changed = true;
      // The domain is joined to the path as it stands, with no scheme or slash added. The original
      // host would be lost here, so it travels in a header.
      out->url = proxy_domain + Piece(request.url, parsed.path);
      out->headers["X-Mova-Real-Host"] = host;
      out->headers["X-Mova-Sdkappid"] = std::to_string(proxy_appid);
    }
  }
  if (!user_agent.empty()) {
    // Copying again after the proxy step would wipe out the new URL and headers.
    if (!changed)
      *out = request;
    changed = true;
    out->headers["User-Agent"] = user_agent;
  }
  return changed;
}

// Listed statuses pass through unchanged; others, such as 500, collapse to 1999, which
// MapTransportError also uses as its fallback.
int32_t MapHttpStatus(long status) {
  switch (status) {
    case 200:
    case 204:
    case 206:
    case 301:
    case 302:
    case 303:
    case 304:
    case 307:
    case 308:
    case 403:
    case 404:
    case 405:
    case 503:
      return static_cast<int32_t>(status);
    default:
      return 1999;
  }
}

// Meant for failed transfers: CURLE_OK has no case and would also give 1999.
int32_t MapTransportError(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_READ_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE:
      return 1001;
    case CURLE_WRITE_ERROR:
      return 1002;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return 1003;
    case CURLE_COULDNT_CONNECT:
      return 1004;
    case CURLE_OPERATION_TIMEDOUT:
      return 1007;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      return 1008;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return 1010;
    default:
      return 1999;
  }
}

// Takes the raw status, not MapHttpStatus output, which has already lost codes such as 502. The
// returned literals must not be freed.
const char* ReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Returns how long to pause so that the average rate falls to limit per second; a limit of zero or
// less means no throttling.
int64_t ThrottleDelayMs(int64_t received, int64_t elapsed_ms, int64_t limit) {
  if (limit <= 0 || received <= 0)
    return 0;
  // Avoids dividing by zero below.
  if (elapsed_ms <= 0)
    elapsed_ms = 1;
  if (received / elapsed_ms <= limit / 1000)
    return 0;
  // Time the data should have taken minus time spent: 50000 received in 100 ms at limit 100000
  // gives 500 - 100 = 400 ms.
  const int64_t delay = received * 1000 / limit - elapsed_ms;
  return delay > 0 ? delay : 0;
}

// Pairs the literal ip with the URL's port; an unparsable ip yields a default endpoint.
net::IpEndpoint RemoteEndpointFor(const std::string& url,
                                  const std::string& ip) {
  net::IpAddress address;
  if (!address.AssignFromIpLiteral(ip))
    return net::IpEndpoint();
  url::UrlParsed parsed;
  url::ParseStandardUrl(url.data(), static_cast<int32_t>(url.size()),
                        &parsed);
  const std::string port_text = Piece(url, parsed.port);
  uint16_t port = 0;
  if (!port_text.empty()) {
    char* end = nullptr;
    const long value = strtol(port_text.c_str(), &end, 10);
    // Trailing characters or an out-of-range number, such as 70000, leave the port at 0 without
    // falling back to the scheme default.
    if (end && *end == '\0' && value > 0 && value <= 65535)
      port = static_cast<uint16_t>(value);
  } else {
    const std::string scheme = Piece(url, parsed.scheme);
    if (LowerEquals(scheme, "http"))
      port = 80;
    else if (LowerEquals(scheme, "https"))
      port = 443;
  }
  return net::IpEndpoint(address, port);
}

std::string EncodeUrlIfNeeded(const std::string& url) {
  auto is_upper_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  };
  // One '%' followed by two digits or upper-case hex letters marks the whole URL as already
  // encoded, so it is returned untouched.
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] == '%' && is_upper_hex(url[i + 1]) && is_upper_hex(url[i + 2]))
      return url;
  }
  url::UrlParsed parsed;
  url::ParseStandardUrl(url.data(), static_cast<int32_t>(url.size()), &parsed);
  const std::string host = Piece(url, parsed.host);
  // Bracketed IPv6 hosts are left alone, because '[' and ']' are not in kAllowed and would be
  // escaped.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return url;
  static const char kAllowed[] = "!$&'()*+,-./:;=?@_~";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  // Unsigned, so bytes above 127 give a valid kHex index: 0xE4 becomes "%E4".
  for (unsigned char c : url) {
    // strchr also matches the terminating NUL, hence the separate test for zero.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || (c != 0 && strchr(kAllowed, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace http_internal
}  // namespace nuvela
