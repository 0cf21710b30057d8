/*
 * Checks the shared certificate store against real verification, using two throwaway authorities
 * that each sign a server certificate. One path is first written with the first authority and then
 * with the second, and the store acquired after each write must accept only the matching
 * certificate. The stores stay referenced until the end, which lets the test compare their
 * addresses and use the older one after its replacement.
 */
#include "nuvela_base/http/internal/trust_store.h"

#include <openssl/x509_vfy.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/scoped_temp_dir.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace nuvela {
namespace http_internal {
namespace {

// Whether OpenSSL's own verification accepts |certificate| with |store|.
bool Verifies(X509_STORE* store, X509* certificate) {
  // No intermediate certificates are passed in, so the issuer must be found through the store
  // itself. A failed init skips verification and counts as not accepted.
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
            X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  return ok;
}

class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    path_ = dir_.GetPath().Append("ca.pem").value();
  }

  base::ScopedTempDir dir_;
  std::string path_;
};

TEST_F(TrustStoreTest, SharedUntilTheCaFileChanges) {
  test::TestCertificateAuthority first(" first");
  test::TestCertificateAuthority second(" second");
  test::TestServerCertificate from_first = first.Issue("localhost");
  test::TestServerCertificate from_second = second.Issue("localhost");
  ASSERT_TRUE(first.WriteCertificatePem(path_));

  X509_STORE* a = AcquireTrustStore(path_);
  X509_STORE* b = AcquireTrustStore(path_);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(Verifies(a, from_first.certificate.get()));
  EXPECT_FALSE(Verifies(a, from_second.certificate.get()));

  // Same path, other contents.
  ASSERT_TRUE(second.WriteCertificatePem(path_));
  X509_STORE* c = AcquireTrustStore(path_);
  ASSERT_NE(nullptr, c);
  // The addresses can be compared because the test still holds a: its memory cannot have been
  // reused for c.
  EXPECT_NE(a, c);
  EXPECT_TRUE(Verifies(c, from_second.certificate.get()));
  EXPECT_FALSE(Verifies(c, from_first.certificate.get()));
  // A store handed out earlier stays whole for whoever holds it.
  EXPECT_TRUE(Verifies(a, from_first.certificate.get()));

  // No extra file, or one that cannot be read: the system's roots alone.
  for (const std::string& ca_file : {std::string(), path_ + ".missing"}) {
    SCOPED_TRACE(ca_file);
    X509_STORE* system = AcquireTrustStore(ca_file);
    ASSERT_NE(nullptr, system);
    EXPECT_FALSE(Verifies(system, from_second.certificate.get()));
    // The count shows that the system's certificates were loaded; the rejection above would also
    // pass with an empty store.
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(system)), 0);
    X509_STORE_free(system);
  }
  // a and b are the same object, but each call returned its own reference, so both are released.
  X509_STORE_free(a);
  X509_STORE_free(b);
  X509_STORE_free(c);
}

}  // namespace
}  // namespace http_internal
}  // namespace nuvela
