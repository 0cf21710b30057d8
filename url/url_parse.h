// Splits URL text into its components and walks query strings.
//
// Parsing only locates components as offsets into the caller's text: nothing
// is unescaped, lower-cased or validated beyond the separators it looks for.
//
//   const char kUrl[] = "https://user@example.com:8080/a?x=1#top";
//   url::UrlParsed parsed;
//   url::ParseStandardUrl(kUrl, sizeof(kUrl) - 1, &parsed);
//   std::string host(kUrl + parsed.host.begin, parsed.host.length);
//
// All functions are pure and may be called from any thread.

#ifndef URL_URL_PARSE_H_
#define URL_URL_PARSE_H_

#include <stdint.h>

namespace url {

// A span of the parsed text. A length of -1 means absent (begin is then 0);
// a length of 0 means present and empty.
struct UrlComponent {
  constexpr UrlComponent() = default;
  constexpr UrlComponent(int32_t begin, int32_t length)
      : begin(begin), length(length) {}

  // True unless the component is absent.
  constexpr bool is_present() const { return length != -1; }
  // Offset one past the last character (the begin for an empty component).
  constexpr int32_t end() const { return begin + (length < 0 ? 0 : length); }

  constexpr bool operator==(const UrlComponent& other) const {
    return begin == other.begin && length == other.length;
  }
  constexpr bool operator!=(const UrlComponent& other) const {
    return !(*this == other);
  }

  int32_t begin = 0;
  int32_t length = -1;
};

// The components of a URL; a fresh value has all of them absent.
struct UrlParsed {
  UrlComponent scheme;
  UrlComponent username;
  UrlComponent password;
  UrlComponent host;
  UrlComponent port;
  UrlComponent path;
  UrlComponent query;
  UrlComponent ref;
};

// Splits |spec| (|spec_len| bytes, need not be NUL-terminated) of the form
// scheme://user:password@host:port/path?query#ref into |parsed|. Every part
// is optional; leading and trailing bytes <= 0x20 are ignored.
void ParseStandardUrl(const char* spec, int32_t spec_len, UrlParsed* parsed);

// Locates the first key/value pair of |*query| (a component of |spec|) and
// advances |*query| past it. Returns false when the query is empty or absent.
// A pair without '=' has an empty value.
bool NextQueryKeyValue(const char* spec,
                       UrlComponent* query,
                       UrlComponent* key,
                       UrlComponent* value);

}  // namespace url

#endif  // URL_URL_PARSE_H_
