/*
 * Decides whether a host name or address stays on the machine and records whatever does not. The
 * two Allow methods give the HTTP client its answer; a refusal goes through one shared path that
 * stores the text under the mutex and wakes waiting tests. The counting, listing and waiting
 * methods read that same list, which only grows, so callers compare counts from before and after.
 */
#include "nuvela_base/http/test/loopback_only_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

namespace nuvela {
namespace test {

LoopbackOnlyNames* LoopbackOnlyNames::Install() {
  // The static's initializer runs once even with concurrent callers, so only one filter is created
  // and registered.
  static LoopbackOnlyNames* const names = [] {
    auto* created = new LoopbackOnlyNames();
    SetHttpNameFilterForTesting(created);
    return created;
  }();
  return names;
}

int LoopbackOnlyNames::outside_attempts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(outside_.size());
}

std::string LoopbackOnlyNames::OutsideNames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string text;
  for (const std::string& name : outside_)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool LoopbackOnlyNames::WaitForOutsideAttempts(
    int count,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The condition is tested before sleeping and after each wake-up, so refusals made before the
  // call count too.
  return refused_.wait_for(hold, timeout, [&] {
    return static_cast<int>(outside_.size()) >= count;
  });
}

bool LoopbackOnlyNames::IsLoopbackName(const std::string& host) {
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // A fully qualified name may end in a dot; one is dropped so that "localhost." matches.
  if (!name.empty() && name.back() == '.')
    name.pop_back();
  // The leading dot keeps "notlocalhost" out, and the size check demands a label before it.
  const std::string suffix = ".localhost";
  if (name == "localhost" ||
      (name.size() > suffix.size() &&
       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0))
    return true;
  return IsLoopbackAddress(name);
}

bool LoopbackOnlyNames::IsLoopbackAddress(const std::string& address) {
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
    return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6))
    return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool LoopbackOnlyNames::AllowLookup(const std::string& host) {
  if (IsLoopbackName(host))
    return true;
  Refuse(host);
  return false;
}

bool LoopbackOnlyNames::AllowConnect(const std::string& address) {
  if (IsLoopbackAddress(address))
    return true;
  Refuse(address);
  return false;
}

void LoopbackOnlyNames::Refuse(const std::string& what) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    outside_.push_back(what);
  }
  // The lock is released first, so a woken waiter can take it at once.
  refused_.notify_all();
}

}  // namespace test
}  // namespace nuvela
