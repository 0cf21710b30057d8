// The certificate store every HTTPS connection of the process verifies its
// server against: the system's trusted certificates plus an optional PEM
// file of extra authorities. Parsing the system's 144 certificates costs
// 15-30 ms of CPU, so they are parsed once per process, and the store is
// built once and shared by every connection of every client; it is built
// again (from the parsed system certificates and the extra file) only when
// the extra file changes (another path, or the same path with another size
// or time of last change).
//
//   X509_STORE* store = AcquireTrustStore(ca_file);   // "" for none
//   SSL_CTX_set1_cert_store(ssl_ctx, store);           // takes its own ref
//   X509_STORE_free(store);
//
// The store is shared: nobody may add to it or change its flags after
// acquiring it. An unreadable extra file leaves a store of the system's
// certificates only (with one error line per build).
//
// Threading: any thread; one lock guards the cache and is taken once per
// new TLS connection, never per transferred byte.
#ifndef NUVELA_BASE_HTTP_INTERNAL_TRUST_STORE_H_
#define NUVELA_BASE_HTTP_INTERNAL_TRUST_STORE_H_

#include <openssl/x509.h>

#include <string>

namespace nuvela {
namespace http_internal {

// A new reference to the shared store for |ca_file| (the caller frees it
// with X509_STORE_free); null only when OpenSSL cannot allocate.
X509_STORE* AcquireTrustStore(const std::string& ca_file);

// How many stores were built in this process (tests and benchmarks).
int TrustStoreBuildCount();

}  // namespace http_internal
}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_INTERNAL_TRUST_STORE_H_
