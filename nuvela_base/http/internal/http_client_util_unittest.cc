/*
 * Table tests pin the exact results of the HTTP client's pure helpers, with no server or network
 * involved. The loops put a row's name, input or error text into SCOPED_TRACE, so a failed
 * expectation tells which row broke. The request test builds a fresh request per row and also
 * checks that the input stays as it was. The other tests feed plain values to status mapping,
 * throttle arithmetic, endpoint building and URL encoding, and compare whole results, so a change
 * in rounding, port choice or escaping shows up here.
 */
#include "nuvela_base/http/internal/http_client_util.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace nuvela {
namespace http_internal {
namespace {

TEST(PrepareRequestTest, ProxyRewriteAndUserAgent) {
  struct Case {
    const char* name;
    const char* url;
    const char* domain;
    uint32_t appid;
    const char* user_agent;
    bool changed;
    const char* sent_url;
    const char* real_host;  // "" when the header must be absent
    const char* user_agent_header;
  } cases[] = {
      {"rewrite drops query", "https://api.example.com/v1/items?x=1#f",
       "https://proxy.example", 1400000001, "", true,
       "https://proxy.example/v1/items", "api.example.com", "mine"},
      {"appid 0 keeps url", "https://api.example.com/v1?x=1",
       "https://proxy.example", 0, "", false,
       "https://api.example.com/v1?x=1", "", "mine"},
      {"empty domain keeps url", "https://api.example.com/v1", "", 7, "",
       false, "https://api.example.com/v1", "", "mine"},
      {"no host keeps url", "http://", "https://proxy.example", 7, "", false,
       "http://", "", "mine"},
      {"user agent replaces", "http://h/p", "", 0, "Nuvela/1", true,
       "http://h/p", "", "Nuvela/1"},
      {"both", "http://h:8080/a/b", "https://px", 9, "UA", true, "https://px/a/b",
       "h", "UA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.method = "GET";
    // Both headers are preset so that the rows tell replacing from adding: a rewrite must
    // overwrite "caller", and a non-empty user agent must overwrite "mine".
    request.headers["User-Agent"] = "mine";
    request.headers["X-Mova-Real-Host"] = "caller";
    HttpRequest out;
    ASSERT_EQ(c.changed,
              PrepareRequest(request, c.domain, c.appid, c.user_agent, &out));
    // On false nothing was written to out, so the caller's request is the one that would be sent
    // and is the one to inspect.
    const HttpRequest& sent = c.changed ? out : request;
    EXPECT_EQ(c.sent_url, sent.url);
    EXPECT_EQ(c.user_agent_header, sent.headers.at("User-Agent"));
    if (*c.real_host) {
      EXPECT_EQ(c.real_host, sent.headers.at("X-Mova-Real-Host"));
      EXPECT_EQ(std::to_string(c.appid), sent.headers.at("X-Mova-Sdkappid"));
    } else {
      // Without a rewrite the caller's own header of that name passes through, and no appid header
      // is added.
      EXPECT_EQ("caller", sent.headers.at("X-Mova-Real-Host"));
      EXPECT_EQ(0u, sent.headers.count("X-Mova-Sdkappid"));
    }
    // The caller's request is never touched.
    EXPECT_EQ(c.url, request.url);
    EXPECT_EQ("mine", request.headers.at("User-Agent"));
  }
}

TEST(StatusMappingTest, HttpStatuses) {
  const long kept[] = {200, 204, 206, 301, 302, 303, 304,
                       307, 308, 403, 404, 405, 503};
  for (long status : kept) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status, MapHttpStatus(status));
  }
  // Unlisted codes collapse to 1999 even when they mean success, such as 201 and 202, and so do
  // values outside the HTTP range such as 0 and -1.
  const long mapped[] = {0, 100, 201, 202, 299, 300, 305, 400, 401, 406, 500,
                         502, 504, 999, -1};
  for (long status : mapped) {
    SCOPED_TRACE(status);
    EXPECT_EQ(1999, MapHttpStatus(status));
  }
}

// Several libcurl codes share one result: a failed receive, an empty reply and a cut-off body all
// give 1008, and both TLS failures give 1010. Codes without a number of their own give 1999.
TEST(StatusMappingTest, TransportErrors) {
  const struct {
    CURLcode code;
    int32_t mapped;
  } cases[] = {
      {CURLE_READ_ERROR, 1001},
      {CURLE_WRITE_ERROR, 1002},
      {CURLE_COULDNT_RESOLVE_HOST, 1003},
      {CURLE_COULDNT_CONNECT, 1004},
      {CURLE_OPERATION_TIMEDOUT, 1007},
      {CURLE_RECV_ERROR, 1008},
      {CURLE_GOT_NOTHING, 1008},
      {CURLE_PARTIAL_FILE, 1008},
      {CURLE_PEER_FAILED_VERIFICATION, 1010},
      {CURLE_SSL_CONNECT_ERROR, 1010},
      {CURLE_TOO_MANY_REDIRECTS, 1999},
      {CURLE_ABORTED_BY_CALLBACK, 1999},
      {CURLE_UNSUPPORTED_PROTOCOL, 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(c.mapped, MapTransportError(c.code));
  }
}

TEST(ThrottleTest, DelayKeepsTheAverageRate) {
  // The expected delay is the time the bytes should have taken at the limit, in whole milliseconds
  // rounded down, minus the time already spent, and not below 0. For 500000 bytes at 100000 B/s
  // that is 5000 - 2 = 4998; for 101 bytes it is 1 - 1 = 0, and for 202 bytes 2 - 1 = 1.
  const struct {
    int64_t received, elapsed_ms, limit, delay;
  } cases[] = {
      {500000, 2, 100000, 4998},  // far too fast: wait until 5 s have passed
      {500000, 0, 100000, 4999},  // no time measured counts as 1 ms
      {100, 1, 100000, 0},        // 100 B/ms is the limit itself
      {101, 1, 100000, 0},        // above by less than 1 ms' worth
      {202, 1, 100000, 1},
      {100000, 1000, 100000, 0},
      {200000, 1000, 100000, 1000},
      {1000, 5, 0, 0},            // no limit
      {0, 5, 100000, 0},
      {999, 1, 999, 999},         // below 1000 B/s: a second per 999 B
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.received << " B in " << c.elapsed_ms
                                    << " ms at " << c.limit);
    EXPECT_EQ(c.delay, ThrottleDelayMs(c.received, c.elapsed_ms, c.limit));
  }
}

// An explicit port wins over the scheme's default, the scheme is matched without regard to case,
// and an unknown scheme still yields an endpoint, with port 0. An address that is empty or a host
// name yields an empty endpoint whatever the URL holds.
TEST(RemoteEndpointTest, PortFromUrlOrScheme) {
  const struct {
    const char* url;
    const char* ip;
    const char* endpoint;
  } cases[] = {
      {"https://example.com/x", "93.184.216.34", "93.184.216.34:443"},
      {"http://example.com/x", "93.184.216.34", "93.184.216.34:80"},
      {"HTTP://example.com", "10.0.0.1", "10.0.0.1:80"},
      {"https://example.com:8443/x", "10.0.0.1", "10.0.0.1:8443"},
      {"ftp://example.com/x", "10.0.0.1", "10.0.0.1:0"},
      {"https://[::1]/", "::1", "[::1]:443"},
      {"https://example.com/", "", ""},
      {"https://example.com/", "example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.endpoint, RemoteEndpointFor(c.url, c.ip).ToString());
  }
}

// One upper-case escape marks the whole URL as already encoded, so the raw space after %20 stays.
// The lower-case %2f does not count as an escape, so its percent sign is itself encoded to %252f.
// A bracketed host also keeps the URL as it is, and non-ASCII text is encoded byte by byte.
TEST(EncodeUrlTest, EncodesOnlyUnescapedUrls) {
  const struct {
    const char* url;
    const char* sent;
  } cases[] = {
      {"https://h/a b?q=1 2", "https://h/a%20b?q=1%202"},
      {"https://h/already%20done x", "https://h/already%20done x"},
      {"https://h/lower%2fhex x", "https://h/lower%252fhex%20x"},
      {"http://[::1]:80/a b", "http://[::1]:80/a b"},
      {"https://h/p?a=1&b=~_-.!$'()*+,;=:@", "https://h/p?a=1&b=~_-.!$'()*+,;=:@"},
      {"https://h/#frag", "https://h/%23frag"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.sent, EncodeUrlIfNeeded(c.url));
  }
}

}  // namespace
}  // namespace http_internal
}  // namespace nuvela
