/*
 * Splits an endpoint into host and port, and holds the process-wide record of session settings.
 * Reading, replacing and resetting the record copy it whole under one mutex, so a reader never
 * gets a half-written one, and a copy already taken does not follow later changes.
 */
#include "sdk/voxcore/asr/asr_session_seams.h"

#include <mutex>

namespace nuvela {
namespace voxcore {
namespace {

std::mutex& SeamsLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Never deleted, so it stays usable during process exit. Callers hold SeamsLock().
AsrSessionSeams& Seams() {
  static AsrSessionSeams* seams = new AsrSessionSeams();
  return *seams;
}

}  // namespace

void SplitAsrEndpoint(const std::string& endpoint, uint32_t default_port,
                      std::string* host, uint32_t* port) {
  *host = endpoint;
  *port = default_port;
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == endpoint.size())
    return;
  // An IPv6 literal's colons belong to it unless it is in brackets.
  const bool bracketed = endpoint[0] == '[' && colon > 0 &&
                         endpoint[colon - 1] == ']';
  // Without brackets a second colon means an IPv6 literal: "fe80::1:2" stays whole and takes the
  // default port.
  if (!bracketed && endpoint.find(':') != colon)
    return;
  uint32_t value = 0;
  for (size_t i = colon + 1; i < endpoint.size(); ++i) {
    // Testing the range before each digit keeps value at 655359 or less, so a long number cannot
    // wrap round to a valid port.
    if (endpoint[i] < '0' || endpoint[i] > '9' || value > 65535)
      return;
    value = value * 10 + static_cast<uint32_t>(endpoint[i] - '0');
  }
  if (value == 0 || value > 65535)
    return;
  *host = bracketed ? endpoint.substr(1, colon - 2) : endpoint.substr(0, colon);
  *port = value;
}

AsrSessionSeams GetAsrSessionSeams() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  return Seams();
}

void SetAsrSessionSeamsForTesting(const AsrSessionSeams& seams) {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = seams;
}

void ResetAsrSessionSeamsForTesting() {
  std::lock_guard<std::mutex> lock(SeamsLock());
  Seams() = AsrSessionSeams();
}

}  // namespace voxcore
}  // namespace nuvela
