/*
 * Answers interface queries from the C library, or from an override table while one is installed.
 * An atomic pointer to the table in force selects the source on each call; a
 * ScopedInterfaceTableOverride swaps in its own table and later puts the earlier one back. Lists
 * built from a table carry a marker and their own copies of names and addresses, so freeing picks
 * the matching deallocator from the list itself and works after the override has ended.
 */
#include "platform/net/interfaces.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <new>

namespace {

std::atomic<const std::vector<InterfaceTableEntry>*> g_table{nullptr};

// Marks lists built from an override; ifa_data of each record points here.
char g_override_marker;

// One record with room for its name and addresses.
struct Record {
  ifaddrs entry;
  sockaddr_storage address;
  sockaddr_storage destination;
  char name[IF_NAMESIZE + 1];
};

// Fills |storage| from |text|; false for text that is no literal.
bool FillAddress(const std::string& text, sockaddr_storage* storage) {
  memset(storage, 0, sizeof(*storage));
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

int nuvela_getifaddrs(ifaddrs** list) {
  const std::vector<InterfaceTableEntry>* table = g_table.load();
  if (!table)
    return getifaddrs(list);
  *list = nullptr;
  if (table->empty())
    return 0;
  // Value-initialisation zeroes each record, so ifa_addr, ifa_dstaddr and ifa_netmask stay null
  // unless set below.
  Record* records = new (std::nothrow) Record[table->size()]();
  if (!records) {
    errno = ENOMEM;
    return -1;
  }
  for (size_t i = 0; i < table->size(); ++i) {
    const InterfaceTableEntry& source = (*table)[i];
    Record& record = records[i];
    // Copies at most IF_NAMESIZE bytes into a zeroed array one byte longer, so a cut name is still
    // terminated.
    strncpy(record.name, source.name.c_str(), IF_NAMESIZE);
    record.entry.ifa_name = record.name;
    record.entry.ifa_flags = source.flags;
    if (FillAddress(source.address, &record.address))
      record.entry.ifa_addr = reinterpret_cast<sockaddr*>(&record.address);
    if (!source.destination.empty() &&
        FillAddress(source.destination, &record.destination)) {
      record.entry.ifa_dstaddr =
          reinterpret_cast<sockaddr*>(&record.destination);
    }
    record.entry.ifa_data = &g_override_marker;
    record.entry.ifa_next =
        i + 1 < table->size() ? &records[i + 1].entry : nullptr;
  }
  *list = &records[0].entry;
  return 0;
}

void nuvela_freeifaddrs(ifaddrs* list) {
  if (!list)
    return;
  if (list->ifa_data == &g_override_marker) {
    // The first entry is the first member of the first record.
    delete[] reinterpret_cast<Record*>(list);
    return;
  }
  freeifaddrs(list);
}

unsigned int nuvela_if_nametoindex(const char* name) {
  const std::vector<InterfaceTableEntry>* table = g_table.load();
  if (!table)
    return if_nametoindex(name);
  for (const InterfaceTableEntry& entry : *table) {
    // Entries with index 0 are passed over: with en0 at 0 and then en0 at 8, the answer is 8.
    if (name && entry.name == name && entry.index != 0)
      return entry.index;
  }
  errno = ENXIO;
  return 0;
}

// table_ is declared before previous_, so it is built before its address is published.
ScopedInterfaceTableOverride::ScopedInterfaceTableOverride(
    std::vector<InterfaceTableEntry> table)
    : table_(std::move(table)), previous_(g_table.exchange(&table_)) {}

ScopedInterfaceTableOverride::~ScopedInterfaceTableOverride() {
  // Nested overrides must end in reverse order, or a pointer to a destroyed table is put back.
  g_table.store(previous_);
}
