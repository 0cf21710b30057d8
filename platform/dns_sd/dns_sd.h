// The DNS Service Discovery calls that resolve one record on a given
// interface, as a stand-in answered from a table that tests fill.
//
//   ScopedDnsServiceTable table({{"time.test",
//   DnsServiceAnswer::A(127,0,0,5)}}); DNSServiceRef ref = nullptr;
//   DNSServiceQueryRecord(&ref, 0, 7, "time.test", kDNSServiceType_A,
//                         kDNSServiceClass_IN, &OnReply, &context);   // 0
//   poll({DNSServiceRefSockFD(ref), POLLIN}, ...);   // readable when answered
//   DNSServiceProcessResult(ref);                     // OnReply runs here
//   DNSServiceRefDeallocate(ref);
//
// How the stand-in differs from Apple's calls. There is no mDNSResponder:
// each query gets its own socketpair, and the answer scripted for its name
// (an A record, a record of any other length, an error code, a delay, or
// silence) is signalled on it; a name the table lacks gets
// kDNSServiceErr_NoSuchRecord at once. Without a table every query fails
// with kDNSServiceErr_ServiceNotRunning, so nothing leaves the machine. One
// reply per query, with flags 0 and a TTL of 60. A delayed answer is
// written by a thread the reference owns; DNSServiceRefDeallocate stops and
// joins it and frees everything. The table is process-wide and meant for
// tests (set and cleared while no query runs); queries take no lock of it.
#ifndef PLATFORM_DNS_SD_DNS_SD_H_
#define PLATFORM_DNS_SD_DNS_SD_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

typedef int32_t DNSServiceErrorType;
typedef uint32_t DNSServiceFlags;
typedef struct _DNSServiceRef_t* DNSServiceRef;

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_ServiceNotRunning = -65563,
  kDNSServiceErr_NoSuchRecord = -65554,
};

enum {
  kDNSServiceType_A = 1,
  kDNSServiceType_AAAA = 28,
};

enum {
  kDNSServiceClass_IN = 1,
};

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef,
                                           DNSServiceFlags flags,
                                           uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode,
                                           const char* fullname,
                                           uint16_t rrtype,
                                           uint16_t rrclass,
                                           uint16_t rdlen,
                                           const void* rdata,
                                           uint32_t ttl,
                                           void* context);

// Starts a query; on success |*sdRef| is a reference to deallocate.
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef,
                                          DNSServiceFlags flags,
                                          uint32_t interfaceIndex,
                                          const char* fullname,
                                          uint16_t rrtype,
                                          uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack,
                                          void* context);
// The descriptor that becomes readable when a reply waits; -1 for null.
int DNSServiceRefSockFD(DNSServiceRef sdRef);
// Reads the waiting reply and calls the query's callback (blocks until one
// waits).
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
// Ends the query and frees the reference; null is accepted.
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

// What the stand-in answers for one name.
struct DnsServiceAnswer {
  static DnsServiceAnswer A(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
  static DnsServiceAnswer Record(std::string rdata);
  static DnsServiceAnswer Error(DNSServiceErrorType error);
  static DnsServiceAnswer Silence();

  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string rdata;
  int32_t delay_ms = 0;
  bool silent = false;
};

struct DnsServiceTableEntry {
  std::string name;
  DnsServiceAnswer answer;
};

class ScopedDnsServiceTable {
 public:
  explicit ScopedDnsServiceTable(std::vector<DnsServiceTableEntry> table);
  ScopedDnsServiceTable(const ScopedDnsServiceTable&) = delete;
  ScopedDnsServiceTable& operator=(const ScopedDnsServiceTable&) = delete;
  ~ScopedDnsServiceTable();

  // Queries started while the table was in force, and the interface index
  // of the last one.
  int queries() const { return queries_.load(); }
  uint32_t last_interface_index() const { return last_interface_.load(); }

 private:
  friend DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef*,
                                                   DNSServiceFlags,
                                                   uint32_t,
                                                   const char*,
                                                   uint16_t,
                                                   uint16_t,
                                                   DNSServiceQueryRecordReply,
                                                   void*);

  const std::vector<DnsServiceTableEntry> table_;
  std::atomic<int> queries_{0};
  std::atomic<uint32_t> last_interface_{0};
  ScopedDnsServiceTable* previous_;
};

#endif  // PLATFORM_DNS_SD_DNS_SD_H_
