#include "url/url_parse.h"

#include "base/logging.h"

namespace url {

namespace {

// Offsets are int32 throughout, matching UrlComponent.
UrlComponent MakeRange(int32_t begin, int32_t end) {
  return UrlComponent(begin, end - begin);
}

// Absent when empty; used where an empty span means "not given".
UrlComponent MakeRangeOrAbsent(int32_t begin, int32_t end) {
  return begin == end ? UrlComponent() : MakeRange(begin, end);
}

bool IsSlash(char c) {
  return c == '/' || c == '\\';
}

bool IsAuthorityTerminator(char c) {
  return IsSlash(c) || c == '?' || c == '#';
}

void ParseUserInfo(const char* spec,
                   int32_t begin,
                   int32_t end,
                   UrlParsed* parsed) {
  int32_t colon = begin;
  while (colon < end && spec[colon] != ':')
    ++colon;
  parsed->username = MakeRange(begin, colon);
  if (colon < end)
    parsed->password = MakeRange(colon + 1, end);
}

void ParseServerInfo(const char* spec,
                     int32_t begin,
                     int32_t end,
                     UrlParsed* parsed) {
  if (begin == end)
    return;

  // An IPv6 literal holds colons of its own, so only a colon after its
  // closing bracket can introduce the port.
  int32_t bracket_end = -1;
  for (int32_t i = end - 1; i >= begin; --i) {
    if (spec[i] == ']') {
      bracket_end = i;
      break;
    }
  }
  if (bracket_end < 0 && spec[begin] == '[')
    bracket_end = end;

  int32_t colon = -1;
  for (int32_t i = end - 1; i >= begin; --i) {
    if (spec[i] == ':') {
      colon = i;
      break;
    }
  }

  if (colon >= 0 && colon > bracket_end) {
    parsed->host = MakeRangeOrAbsent(begin, colon);
    parsed->port = MakeRange(colon + 1, end);
  } else {
    parsed->host = MakeRange(begin, end);
  }
}

void ParseAuthority(const char* spec,
                    int32_t begin,
                    int32_t end,
                    UrlParsed* parsed) {
  if (begin == end)
    return;

  // The last '@' wins so that an unescaped '@' in a password stays there.
  int32_t at = -1;
  for (int32_t i = end - 1; i >= begin; --i) {
    if (spec[i] == '@') {
      at = i;
      break;
    }
  }

  if (at >= 0) {
    ParseUserInfo(spec, begin, at, parsed);
    ParseServerInfo(spec, at + 1, end, parsed);
  } else {
    ParseServerInfo(spec, begin, end, parsed);
  }
}

void ParsePath(const char* spec,
               int32_t begin,
               int32_t end,
               UrlParsed* parsed) {
  int32_t hash = end;
  for (int32_t i = begin; i < end; ++i) {
    if (spec[i] == '#') {
      hash = i;
      break;
    }
  }
  int32_t question = hash;
  for (int32_t i = begin; i < hash; ++i) {
    if (spec[i] == '?') {
      question = i;
      break;
    }
  }

  if (hash < end)
    parsed->ref = MakeRange(hash + 1, end);
  if (question < hash)
    parsed->query = MakeRange(question + 1, hash);
  parsed->path = MakeRangeOrAbsent(begin, question);
}

}  // namespace

void ParseStandardUrl(const char* spec, int32_t spec_len, UrlParsed* parsed) {
  DCHECK(parsed);
  DCHECK_GE(spec_len, 0);
  DCHECK(spec || spec_len == 0);
  *parsed = UrlParsed();
  if (spec_len <= 0)
    return;

  // Control characters and spaces around a URL are copy-and-paste noise.
  int32_t begin = 0;
  int32_t end = spec_len;
  while (begin < end && static_cast<unsigned char>(spec[begin]) <= 0x20)
    ++begin;
  while (end > begin && static_cast<unsigned char>(spec[end - 1]) <= 0x20)
    --end;

  int32_t after_scheme = begin;
  for (int32_t i = begin; i < end; ++i) {
    if (spec[i] == ':') {
      parsed->scheme = MakeRange(begin, i);
      after_scheme = i + 1;
      break;
    }
  }

  int32_t authority_begin = after_scheme;
  while (authority_begin < end && IsSlash(spec[authority_begin]))
    ++authority_begin;

  int32_t authority_end = authority_begin;
  while (authority_end < end && !IsAuthorityTerminator(spec[authority_end]))
    ++authority_end;

  ParseAuthority(spec, authority_begin, authority_end, parsed);
  if (authority_end < end)
    ParsePath(spec, authority_end, end, parsed);
}

bool NextQueryKeyValue(const char* spec,
                       UrlComponent* query,
                       UrlComponent* key,
                       UrlComponent* value) {
  DCHECK(query);
  DCHECK(key);
  DCHECK(value);
  if (query->length <= 0)
    return false;

  const int32_t end = query->end();
  int32_t cur = query->begin;

  const int32_t key_begin = cur;
  while (cur < end && spec[cur] != '&' && spec[cur] != '=')
    ++cur;
  *key = MakeRange(key_begin, cur);

  if (cur < end && spec[cur] == '=')
    ++cur;
  const int32_t value_begin = cur;
  while (cur < end && spec[cur] != '&')
    ++cur;
  *value = MakeRange(value_begin, cur);

  if (cur < end)
    ++cur;  // Skip the '&'.
  *query = MakeRange(cur, end);
  return true;
}

}  // namespace url
