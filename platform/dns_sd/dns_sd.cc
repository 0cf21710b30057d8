/*
 * Answers DNS record queries from a table held in one process-wide pointer, with no network
 * involved. A query copies the answer for its name into a new reference and signals it by writing
 * one byte to a socketpair, at once or from a timed thread. Processing a result reads that byte
 * from the other end and hands the copied answer to the callback. Deallocation comes last, because
 * it ends the thread and frees the reference.
 */
#include "platform/dns_sd/dns_sd.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::atomic<ScopedDnsServiceTable*> g_table{nullptr};

}  // namespace

struct _DNSServiceRef_t {
  // fds[0] is the end the caller polls and reads; fds[1] takes the answer byte.
  int fds[2] = {-1, -1};
  DNSServiceQueryRecordReply callback = nullptr;
  void* context = nullptr;
  std::string name;
  uint32_t interface_index = 0;
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  DnsServiceAnswer answer;
  // The writer of a delayed answer; stopped by |stop|.
  std::thread writer;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

DnsServiceAnswer DnsServiceAnswer::A(uint8_t b0,
                                     uint8_t b1,
                                     uint8_t b2,
                                     uint8_t b3) {
  DnsServiceAnswer answer;
  // Built from a list of chars, not a C string, so zero bytes survive: A(127, 0, 0, 5) gives four
  // bytes, not one.
  answer.rdata = std::string{static_cast<char>(b0), static_cast<char>(b1),
                             static_cast<char>(b2), static_cast<char>(b3)};
  return answer;
}

DnsServiceAnswer DnsServiceAnswer::Record(std::string rdata) {
  DnsServiceAnswer answer;
  answer.rdata = std::move(rdata);
  return answer;
}

DnsServiceAnswer DnsServiceAnswer::Error(DNSServiceErrorType error) {
  DnsServiceAnswer answer;
  answer.error = error;
  return answer;
}

DnsServiceAnswer DnsServiceAnswer::Silence() {
  DnsServiceAnswer answer;
  answer.silent = true;
  return answer;
}

// Tables nest: each remembers the one it replaces and its destructor restores that one, so they
// must be destroyed in reverse order. previous_ is declared last, so the entries and counters are
// ready before the exchange publishes the table.
ScopedDnsServiceTable::ScopedDnsServiceTable(
    std::vector<DnsServiceTableEntry> table)
    : table_(std::move(table)), previous_(g_table.exchange(this)) {}

ScopedDnsServiceTable::~ScopedDnsServiceTable() {
  g_table.store(previous_);
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef,
                                          DNSServiceFlags /*flags*/,
                                          uint32_t interfaceIndex,
                                          const char* fullname,
                                          uint16_t rrtype,
                                          uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack,
                                          void* context) {
  if (!sdRef || !fullname || !callBack)
    return kDNSServiceErr_BadParam;
  *sdRef = nullptr;
  ScopedDnsServiceTable* table = g_table.load();
  if (!table)
    return kDNSServiceErr_ServiceNotRunning;
  ++table->queries_;
  table->last_interface_ = interfaceIndex;
  auto* ref = new _DNSServiceRef_t;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ref->fds) != 0) {
    delete ref;
    return kDNSServiceErr_Unknown;
  }
  ref->callback = callBack;
  ref->context = context;
  ref->name = fullname;
  ref->interface_index = interfaceIndex;
  ref->rrtype = rrtype;
  ref->rrclass = rrclass;
  ref->answer = DnsServiceAnswer::Error(kDNSServiceErr_NoSuchRecord);
  // The first entry whose name matches exactly wins; the record type and class play no part.
  for (const DnsServiceTableEntry& entry : table->table_) {
    if (entry.name == fullname) {
      ref->answer = entry.answer;
      break;
    }
  }
  if (!ref->answer.silent) {
    if (ref->answer.delay_ms <= 0) {
      (void)!write(ref->fds[1], "r", 1);
    } else {
      ref->writer = std::thread([ref] {
        std::unique_lock<std::mutex> hold(ref->mutex);
        // The wait yields false only when the delay passes with stop unset, so a stopped writer
        // sends nothing. The predicate is tested before sleeping, so a stop set early is seen too.
        if (!ref->wake.wait_for(hold,
                                std::chrono::milliseconds(ref->answer.delay_ms),
                                [ref] { return ref->stop; })) {
          (void)!write(ref->fds[1], "r", 1);
        }
      });
    }
  }
  *sdRef = ref;
  return kDNSServiceErr_NoError;
}

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return sdRef ? sdRef->fds[0] : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (!sdRef)
    return kDNSServiceErr_BadParam;
  char byte;
  ssize_t rv;
  do {
    rv = read(sdRef->fds[0], &byte, 1);
  } while (rv < 0 && errno == EINTR);
  if (rv != 1)
    return kDNSServiceErr_Unknown;
  const DnsServiceAnswer& answer = sdRef->answer;
  // The reference is not touched after this call, so the callback may deallocate it.
  sdRef->callback(
      sdRef, 0, sdRef->interface_index, answer.error, sdRef->name.c_str(),
      sdRef->rrtype, sdRef->rrclass, static_cast<uint16_t>(answer.rdata.size()),
      answer.rdata.empty() ? nullptr : answer.rdata.data(), 60, sdRef->context);
  return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (!sdRef)
    return;
  if (sdRef->writer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(sdRef->mutex);
      // Set under the mutex, so the writer cannot miss it between testing the predicate and going
      // to sleep.
      sdRef->stop = true;
    }
    sdRef->wake.notify_all();
    sdRef->writer.join();
  }
  // Closed only after the join, so the writer cannot write to a descriptor number already reused.
  close(sdRef->fds[0]);
  close(sdRef->fds[1]);
  delete sdRef;
}
