#include "url/url_parse.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace url {

// Readable failure messages.
void PrintTo(const UrlComponent& component, std::ostream* os) {
  *os << "{" << component.begin << ", " << component.length << "}";
}

namespace {

// Marks an absent component in the expectation tables.
const char* const kAbsent = nullptr;

// The component's text, or null when absent.
const char* Text(const std::string& spec,
                 const UrlComponent& component,
                 std::string* storage) {
  if (!component.is_present()) {
    EXPECT_EQ(0, component.begin) << "absent components start at 0";
    return nullptr;
  }
  EXPECT_GE(component.begin, 0);
  EXPECT_GE(component.length, 0);
  EXPECT_LE(component.end(), static_cast<int32_t>(spec.size()));
  *storage = spec.substr(component.begin, component.length);
  return storage->c_str();
}

void ExpectComponent(const char* name,
                     const std::string& spec,
                     const UrlComponent& component,
                     const char* expected) {
  SCOPED_TRACE(name);
  std::string storage;
  const char* actual = Text(spec, component, &storage);
  if (expected == nullptr) {
    EXPECT_EQ(nullptr, actual) << "got \"" << actual << "\"";
  } else {
    ASSERT_NE(nullptr, actual) << "expected \"" << expected << "\"";
    EXPECT_STREQ(expected, actual);
  }
}

struct UrlCase {
  const char* input;
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* ref;
};

void CheckUrlCases(const UrlCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const UrlCase& c = cases[i];
    const std::string spec(c.input);
    SCOPED_TRACE("input: \"" + spec + "\"");
    UrlParsed parsed;
    ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
    ExpectComponent("scheme", spec, parsed.scheme, c.scheme);
    ExpectComponent("username", spec, parsed.username, c.username);
    ExpectComponent("password", spec, parsed.password, c.password);
    ExpectComponent("host", spec, parsed.host, c.host);
    ExpectComponent("port", spec, parsed.port, c.port);
    ExpectComponent("path", spec, parsed.path, c.path);
    ExpectComponent("query", spec, parsed.query, c.query);
    ExpectComponent("ref", spec, parsed.ref, c.ref);
  }
}

TEST(UrlComponentTest, FreshParsedHasEveryComponentAbsent) {
  UrlParsed parsed;
  for (const UrlComponent* c :
       {&parsed.scheme, &parsed.username, &parsed.password, &parsed.host,
        &parsed.port, &parsed.path, &parsed.query, &parsed.ref}) {
    EXPECT_EQ(0, c->begin);
    EXPECT_EQ(-1, c->length);
    EXPECT_FALSE(c->is_present());
  }
  EXPECT_TRUE(UrlComponent(3, 0).is_present());
}

TEST(ParseStandardUrlTest, Components) {
  // clang-format off
  const UrlCase kCases[] = {
    // input, scheme, username, password, host, port, path, query, ref
    {"s://u:p@h:8080/a/b?x=1#frag",
        "s", "u", "p", "h", "8080", "/a/b", "x=1", "frag"},
    {"http://example.com",
        "http", kAbsent, kAbsent, "example.com", kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"http://example.com/",
        "http", kAbsent, kAbsent, "example.com", kAbsent, "/", kAbsent,
        kAbsent},
    // Surrounding spaces and control characters are ignored.
    {"  \t http://h/p \r\n",
        "http", kAbsent, kAbsent, "h", kAbsent, "/p", kAbsent, kAbsent},
    // No ':' at all: no scheme, the text is authority and path.
    {"example.com/index.html",
        kAbsent, kAbsent, kAbsent, "example.com", kAbsent, "/index.html",
        kAbsent, kAbsent},
    {"//example.com/x",
        kAbsent, kAbsent, kAbsent, "example.com", kAbsent, "/x", kAbsent,
        kAbsent},
    // Any number of slashes of either kind, or none, may follow the scheme.
    {"http:example.com",
        "http", kAbsent, kAbsent, "example.com", kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"http:\\\\/\\h\\p",
        "http", kAbsent, kAbsent, "h", kAbsent, "\\p", kAbsent, kAbsent},
    {"file:///etc/hosts",
        "file", kAbsent, kAbsent, "etc", kAbsent, "/hosts", kAbsent, kAbsent},
    // IPv6 literals keep their colons in the host.
    {"http://[::1]:80/",
        "http", kAbsent, kAbsent, "[::1]", "80", "/", kAbsent, kAbsent},
    {"http://[::1]",
        "http", kAbsent, kAbsent, "[::1]", kAbsent, kAbsent, kAbsent, kAbsent},
    {"http://[::1",
        "http", kAbsent, kAbsent, "[::1", kAbsent, kAbsent, kAbsent, kAbsent},
    {"http://[::1]:",
        "http", kAbsent, kAbsent, "[::1]", "", kAbsent, kAbsent, kAbsent},
    // The last '@' splits user information from the server.
    {"http://u@v:p@w@h/",
        "http", "u@v", "p@w", "h", kAbsent, "/", kAbsent, kAbsent},
    {"http://u@h",
        "http", "u", kAbsent, "h", kAbsent, kAbsent, kAbsent, kAbsent},
    {"http://u:@h",
        "http", "u", "", "h", kAbsent, kAbsent, kAbsent, kAbsent},
    {"http://@h",
        "http", "", kAbsent, "h", kAbsent, kAbsent, kAbsent, kAbsent},
    {"http://u:p@",
        "http", "u", "p", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
    // The user's first ':' splits; the server's last one does.
    {"http://a:b:c@h:1:2",
        "http", "a", "b:c", "h:1", "2", kAbsent, kAbsent, kAbsent},
    {"http://:80/",
        "http", kAbsent, kAbsent, kAbsent, "80", "/", kAbsent, kAbsent},
    {"http://h:/",
        "http", kAbsent, kAbsent, "h", "", "/", kAbsent, kAbsent},
    // Query and ref.
    {"http://h?",
        "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, "", kAbsent},
    {"http://h#",
        "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, kAbsent, ""},
    {"http://h?#",
        "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, "", ""},
    {"http://h/p#r?q",
        "http", kAbsent, kAbsent, "h", kAbsent, "/p", kAbsent, "r?q"},
    {"http://h/p?a?b#c#d",
        "http", kAbsent, kAbsent, "h", kAbsent, "/p", "a?b", "c#d"},
    {"http://h?q/x",
        "http", kAbsent, kAbsent, "h", kAbsent, kAbsent, "q/x", kAbsent},
    // The scheme is wherever the first ':' is; its characters are not
    // examined.
    {"host:8080/p",
        "host", kAbsent, kAbsent, "8080", kAbsent, "/p", kAbsent, kAbsent},
    {":foo",
        "", kAbsent, kAbsent, "foo", kAbsent, kAbsent, kAbsent, kAbsent},
    {"a b:c",
        "a b", kAbsent, kAbsent, "c", kAbsent, kAbsent, kAbsent, kAbsent},
  };
  // clang-format on
  CheckUrlCases(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

// Bad or degenerate input never crashes and yields components inside the
// text.
TEST(ParseStandardUrlTest, MalformedInput) {
  // clang-format off
  const UrlCase kCases[] = {
    {"", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {" \t\r\n ", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent, kAbsent},
    {":", "", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
    {"http:", "http", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"http://", "http", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"http:///", "http", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"http:///p", "http", kAbsent, kAbsent, "p", kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"@", kAbsent, "", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
    {"?", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, "", kAbsent},
    {"#", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, ""},
    {"/", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"]", kAbsent, kAbsent, kAbsent, "]", kAbsent, kAbsent, kAbsent, kAbsent},
    {"[", kAbsent, kAbsent, kAbsent, "[", kAbsent, kAbsent, kAbsent, kAbsent},
    {"x://]:", "x", kAbsent, kAbsent, "]", "", kAbsent, kAbsent, kAbsent},
    {"x://[]]:1", "x", kAbsent, kAbsent, "[]]", "1", kAbsent, kAbsent,
        kAbsent},
    {"x://a]b:c]", "x", kAbsent, kAbsent, "a]b:c]", kAbsent, kAbsent,
        kAbsent, kAbsent},
    {"x://@@@", "x", "@@", kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
        kAbsent},
    {"x://:::", "x", kAbsent, kAbsent, "::", "", kAbsent, kAbsent, kAbsent},
    {"x://h/p?##", "x", kAbsent, kAbsent, "h", kAbsent, "/p", "", "#"},
  };
  // clang-format on
  CheckUrlCases(kCases, sizeof(kCases) / sizeof(kCases[0]));
}

TEST(ParseStandardUrlTest, OffsetsIncludeLeadingWhitespace) {
  const std::string spec = "  s://h:1/p";
  UrlParsed parsed;
  ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
  EXPECT_EQ(UrlComponent(2, 1), parsed.scheme);
  EXPECT_EQ(UrlComponent(6, 1), parsed.host);
  EXPECT_EQ(UrlComponent(8, 1), parsed.port);
  EXPECT_EQ(UrlComponent(9, 2), parsed.path);
}

TEST(ParseStandardUrlTest, ReadsOnlyTheGivenLength) {
  // The text after the given length must not be looked at: it would make a
  // query otherwise.
  const char kSpec[] = "http://h/p?q";
  UrlParsed parsed;
  ParseStandardUrl(kSpec, 10, &parsed);
  EXPECT_EQ(UrlComponent(8, 2), parsed.path);
  EXPECT_FALSE(parsed.query.is_present());
}

TEST(ParseStandardUrlTest, EmbeddedNulAndHighBytesAreOrdinary) {
  // Bytes above 0x7f are not whitespace, and NUL inside is only trimmed at the
  // ends.
  const std::string spec("\x80h\0x:1\xff", 7);
  UrlParsed parsed;
  ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
  EXPECT_EQ(UrlComponent(0, 4), parsed.scheme);
  EXPECT_EQ(UrlComponent(5, 2), parsed.host);
}

TEST(ParseStandardUrlTest, OverwritesPreviousResult) {
  UrlParsed parsed;
  const std::string first = "s://u:p@h:1/p?q#r";
  ParseStandardUrl(first.data(), static_cast<int32_t>(first.size()), &parsed);
  const std::string second = "h";
  ParseStandardUrl(second.data(), static_cast<int32_t>(second.size()), &parsed);
  EXPECT_FALSE(parsed.scheme.is_present());
  EXPECT_FALSE(parsed.username.is_present());
  EXPECT_FALSE(parsed.password.is_present());
  EXPECT_EQ(UrlComponent(0, 1), parsed.host);
  EXPECT_FALSE(parsed.port.is_present());
  EXPECT_FALSE(parsed.path.is_present());
  EXPECT_FALSE(parsed.query.is_present());
  EXPECT_FALSE(parsed.ref.is_present());
}

// Reads every pair of |query_text| as "key=value" strings; a missing '='
// shows as "key=".
std::vector<std::string> ReadAllPairs(const std::string& spec,
                                      UrlComponent query) {
  std::vector<std::string> pairs;
  UrlComponent key, value;
  while (NextQueryKeyValue(spec.data(), &query, &key, &value)) {
    EXPECT_GE(key.length, 0);
    EXPECT_GE(value.length, 0);
    EXPECT_LE(value.end(), static_cast<int32_t>(spec.size()));
    pairs.push_back(spec.substr(key.begin, key.length) + "=" +
                    spec.substr(value.begin, value.length));
    if (pairs.size() > spec.size() + 1) {
      ADD_FAILURE() << "query iteration does not end";
      break;
    }
  }
  return pairs;
}

TEST(NextQueryKeyValueTest, Pairs) {
  struct {
    const char* query;
    std::vector<std::string> pairs;
  } const kCases[] = {
      {"a=1&b&c=3", {"a=1", "b=", "c=3"}},
      {"a=1", {"a=1"}},
      {"a", {"a="}},
      {"a=", {"a="}},
      {"=1", {"=1"}},
      {"a==b", {"a==b"}},
      {"a=1&", {"a=1"}},
      {"&", {"="}},
      {"&&a", {"=", "=", "a="}},
      {"a=b=c&d", {"a=b=c", "d="}},
      {"k=v%20w&x=y+z", {"k=v%20w", "x=y+z"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const std::string spec = std::string("http://h/?") + c.query;
    UrlParsed parsed;
    ParseStandardUrl(spec.data(), static_cast<int32_t>(spec.size()), &parsed);
    EXPECT_EQ(c.pairs, ReadAllPairs(spec, parsed.query));
  }
}

TEST(NextQueryKeyValueTest, StepsThroughQueryAndStops) {
  const std::string spec = "a=1&b&c=3";
  UrlComponent query(0, static_cast<int32_t>(spec.size()));
  UrlComponent key, value;

  ASSERT_TRUE(NextQueryKeyValue(spec.data(), &query, &key, &value));
  EXPECT_EQ(UrlComponent(0, 1), key);
  EXPECT_EQ(UrlComponent(2, 1), value);
  EXPECT_EQ(UrlComponent(4, 5), query);

  ASSERT_TRUE(NextQueryKeyValue(spec.data(), &query, &key, &value));
  EXPECT_EQ(UrlComponent(4, 1), key);
  EXPECT_EQ(UrlComponent(5, 0), value);
  EXPECT_EQ(UrlComponent(6, 3), query);

  ASSERT_TRUE(NextQueryKeyValue(spec.data(), &query, &key, &value));
  EXPECT_EQ(UrlComponent(6, 1), key);
  EXPECT_EQ(UrlComponent(8, 1), value);
  EXPECT_EQ(UrlComponent(9, 0), query);

  const UrlComponent kSentinel(77, 77);
  key = value = kSentinel;
  EXPECT_FALSE(NextQueryKeyValue(spec.data(), &query, &key, &value));
  EXPECT_EQ(kSentinel, key);
  EXPECT_EQ(kSentinel, value);
}

TEST(NextQueryKeyValueTest, AbsentOrEmptyQueryIsFalse) {
  const char kSpec[] = "x";
  UrlComponent key, value;
  UrlComponent absent;
  EXPECT_FALSE(NextQueryKeyValue(kSpec, &absent, &key, &value));
  UrlComponent empty(1, 0);
  EXPECT_FALSE(NextQueryKeyValue(kSpec, &empty, &key, &value));
}

TEST(NextQueryKeyValueTest, StaysInsideQuery) {
  // The '&' and '=' outside the query component must not be used.
  const std::string spec = "a=1&b=2";
  UrlComponent query(0, 2);  // "a="
  UrlComponent key, value;
  ASSERT_TRUE(NextQueryKeyValue(spec.data(), &query, &key, &value));
  EXPECT_EQ(UrlComponent(0, 1), key);
  EXPECT_EQ(UrlComponent(2, 0), value);
  EXPECT_EQ(UrlComponent(2, 0), query);
}

}  // namespace
}  // namespace url
