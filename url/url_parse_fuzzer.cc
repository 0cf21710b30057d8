// Feeds arbitrary bytes to the URL splitter and the IP literal parsers.
// Checks that every component lies inside the input, that query iteration
// ends inside the query, and that addresses printed from parsed literals
// parse back to the same bytes.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "url/growable_text_buffer.h"
#include "url/ip_literal.h"
#include "url/url_parse.h"

namespace {

void Require(bool condition) {
  if (!condition)
    abort();
}

void CheckInside(const url::UrlComponent& component,
                 int32_t begin,
                 int32_t end) {
  if (!component.is_present()) {
    Require(component.begin == 0);
    return;
  }
  Require(component.length >= 0);
  Require(component.begin >= begin);
  Require(component.end() <= end);
}

void CheckQueryIteration(const char* spec, url::UrlComponent query) {
  const int32_t begin = query.begin;
  const int32_t end = query.end();
  url::UrlComponent key, value;
  int32_t previous_length = query.length;
  while (url::NextQueryKeyValue(spec, &query, &key, &value)) {
    CheckInside(key, begin, end);
    CheckInside(value, begin, end);
    CheckInside(query, begin, end);
    Require(query.end() == end);
    Require(query.length < previous_length);
    previous_length = query.length;
  }
}

void CheckIPv4(const char* spec, const url::UrlComponent& host) {
  unsigned char bytes[4] = {};
  int32_t count = -1;
  const url::IPv4ParseResult result =
      url::ParseIPv4Literal(spec, host, bytes, &count);
  Require(result == url::kIPv4NotLiteral || result == url::kIPv4Invalid ||
          result == url::kIPv4Valid);
  if (result != url::kIPv4Valid) {
    Require(count == -1);
    return;
  }
  Require(count >= 1 && count <= 4);

  std::string text;
  {
    url::GrowableTextBuffer buffer(&text);
    url::AppendIPv4Text(bytes, &buffer);
  }
  unsigned char reparsed[4] = {};
  int32_t reparsed_count = 0;
  const url::UrlComponent whole(0, static_cast<int32_t>(text.size()));
  Require(url::ParseIPv4Literal(text.data(), whole, reparsed,
                                &reparsed_count) == url::kIPv4Valid);
  Require(reparsed_count == 4);
  Require(memcmp(bytes, reparsed, 4) == 0);
}

void CheckIPv6(const char* spec, const url::UrlComponent& host) {
  unsigned char bytes[16];
  if (!url::ParseIPv6Literal(spec, host, bytes))
    return;

  std::string text = "[";
  {
    url::GrowableTextBuffer buffer(&text);
    url::AppendIPv6Text(bytes, &buffer);
    buffer.Append(']');
  }
  unsigned char reparsed[16];
  const url::UrlComponent whole(0, static_cast<int32_t>(text.size()));
  Require(url::ParseIPv6Literal(text.data(), whole, reparsed));
  Require(memcmp(bytes, reparsed, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16)
    return 0;
  // libFuzzer's buffer is exactly |size| bytes, so ASan sees any read past
  // the end.
  const char* spec = reinterpret_cast<const char*>(data);
  const int32_t length = static_cast<int32_t>(size);

  url::UrlParsed parsed;
  url::ParseStandardUrl(spec, length, &parsed);
  for (const url::UrlComponent* component :
       {&parsed.scheme, &parsed.username, &parsed.password, &parsed.host,
        &parsed.port, &parsed.path, &parsed.query, &parsed.ref}) {
    CheckInside(*component, 0, length);
  }
  CheckQueryIteration(spec, parsed.query);

  const url::UrlComponent whole(0, length);
  CheckIPv4(spec, whole);
  CheckIPv4(spec, parsed.host);
  CheckIPv6(spec, whole);
  CheckIPv6(spec, parsed.host);
  return 0;
}
