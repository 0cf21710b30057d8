// Test certificates made at run time: a certificate authority and server
// certificates it signs, so that no key material is ever committed.
//
//   TestCertificateAuthority ca;                 // a fresh P-256 CA
//   ASSERT_TRUE(ca.IsValid());
//   TestServerCertificate cert = ca.Issue("localhost");
//   // cert.key and cert.certificate go to the TLS server;
//   // ca.WriteCertificatePem(dir.Append("ca.pem")) gives the client its CA.
//
// Certificates are valid from one hour ago for thirty days and carry the
// issued name both as common name and as DNS (or IP, for a dotted address)
// subject alternative name. Not thread-safe; use one authority per test.
#ifndef SDK_ZUB_PTT_WEBSOCKETS_TEST_TEST_CERTIFICATES_H_
#define SDK_ZUB_PTT_WEBSOCKETS_TEST_TEST_CERTIFICATES_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace nuvela {
namespace test {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using ScopedEvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using ScopedX509 = std::unique_ptr<X509, X509Deleter>;

// A key and the certificate that binds it to a name.
struct TestServerCertificate {
  ScopedEvpPkey key;
  ScopedX509 certificate;
};

// A self-signed certificate authority that issues server certificates.
class TestCertificateAuthority {
 public:
  // Generates the authority's key and certificate ("Nuvela Test CA" and
  // |common_name_suffix| appended, so two authorities differ).
  explicit TestCertificateAuthority(const std::string& common_name_suffix = "");
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;
  ~TestCertificateAuthority();

  // False when key or certificate generation failed.
  bool IsValid() const { return key_ && certificate_; }

  // A new server key with a certificate for |host| signed by this authority;
  // empty members on failure.
  TestServerCertificate Issue(const std::string& host);
  // The same for several names at once (the first is the common name), for
  // a server reached under more than one address.
  TestServerCertificate Issue(const std::vector<std::string>& hosts);
  // A certificate for |host| that expired a day ago (valid for the thirty
  // days before).
  TestServerCertificate IssueExpired(const std::string& host);

  // Writes the authority's certificate as PEM to |path|; false on failure.
  bool WriteCertificatePem(const std::string& path) const;

  X509* certificate() const { return certificate_.get(); }

 private:
  // Valid from |not_before| to |not_after| seconds from now.
  TestServerCertificate Issue(const std::vector<std::string>& hosts,
                              long not_before,
                              long not_after);

  ScopedEvpPkey key_;
  ScopedX509 certificate_;
  long next_serial_ = 2;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_ZUB_PTT_WEBSOCKETS_TEST_TEST_CERTIFICATES_H_
