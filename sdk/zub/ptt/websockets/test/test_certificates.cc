/*
 * Makes throwaway X.509 material with OpenSSL: a self-signed P-256 root and the server
 * certificates signed with its key. The constructor stores key and certificate only after its
 * checked steps succeed, so both members are set or both stay null, which is what IsValid tests.
 * The public Issue overloads and IssueExpired all end in the private Issue, which differs per call
 * only in names and validity window. Extensions go in before X509_sign, because the signature
 * covers them.
 */
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>

namespace nuvela {
namespace test {
namespace {

ScopedEvpPkey NewKey() {
  return ScopedEvpPkey(EVP_EC_gen("P-256"));
}

// The context gives OpenSSL both certificates, since some values are computed: "hash" digests the
// subject's public key, so that must be set already, and "keyid:always" copies the issuer's
// subject key identifier.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext)
    return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the original is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// A certificate for |subject_key| named |common_name|, valid from
// |not_before| to |not_after| seconds from now; |issuer| null makes it
// self-signed.
ScopedX509 NewCertificate(EVP_PKEY* subject_key,
                          const std::string& common_name,
                          long serial,
                          X509* issuer,
                          long not_before = -kHour,
                          long not_after = 30 * kDay) {
  ScopedX509 cert(X509_new());
  if (!cert)
    return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A verifier finds the issuer by matching this name with the CA's subject, so it is copied from
  // there.
  X509_set_issuer_name(cert.get(),
                       issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(
    const std::string& common_name_suffix) {
  ScopedEvpPkey key = NewKey();
  if (!key)
    return;
  ScopedX509 cert =
      NewCertificate(key.get(), "Nuvela Test CA" + common_name_suffix, 1,
                     nullptr);
  // The root is its own issuer, hence cert twice. Its subject key identifier is required later:
  // "keyid:always" in Issue fails for an issuer without one.
  if (!cert ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints,
                    "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage,
                    "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier,
                    "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return;
  }
  key_ = std::move(key);
  certificate_ = std::move(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TestServerCertificate TestCertificateAuthority::Issue(const std::string& host) {
  return Issue(std::vector<std::string>{host});
}

TestServerCertificate TestCertificateAuthority::Issue(
    const std::vector<std::string>& hosts) {
  return Issue(hosts, -kHour, 30 * kDay);
}

// The window runs from 31 days ago to 1 day ago, so it spans 30 days and is already over.
TestServerCertificate TestCertificateAuthority::IssueExpired(
    const std::string& host) {
  return Issue({host}, -31 * kDay, -kDay);
}

TestServerCertificate TestCertificateAuthority::Issue(
    const std::vector<std::string>& hosts,
    long not_before,
    long not_after) {
  TestServerCertificate result;
  if (!IsValid() || hosts.empty())
    return result;
  const std::string& host = hosts.front();
  ScopedEvpPkey key = NewKey();
  if (!key)
    return result;
  // The serial is used up even if a later step fails, so numbers may have gaps but do not repeat
  // within one authority. The root has 1 and the first issued certificate 2.
  ScopedX509 cert =
      NewCertificate(key.get(), host, next_serial_++, certificate_.get(),
                     not_before, not_after);
  std::string san;
  for (const std::string& name : hosts) {
    unsigned char address[16];
    bool is_ip = inet_pton(AF_INET, name.c_str(), address) == 1;
    if (!san.empty())
      san += ",";
    san += (is_ip ? "IP:" : "DNS:") + name;
  }
  if (!cert ||
      !AddExtension(cert.get(), certificate_.get(), NID_subject_alt_name,
                    san) ||
      !AddExtension(cert.get(), certificate_.get(), NID_basic_constraints,
                    "critical,CA:FALSE") ||
      !AddExtension(cert.get(), certificate_.get(), NID_ext_key_usage,
                    "serverAuth") ||
      !AddExtension(cert.get(), certificate_.get(),
                    NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) {
    return result;
  }
  // Filled only after signing, so a caller gets both members or neither.
  result.key = std::move(key);
  result.certificate = std::move(cert);
  return result;
}

bool TestCertificateAuthority::WriteCertificatePem(
    const std::string& path) const {
  if (!IsValid())
    return false;
  FILE* file = fopen(path.c_str(), "w");
  if (!file)
    return false;
  bool ok = PEM_write_X509(file, certificate_.get()) == 1;
  // fclose comes first so that the file is closed even after a failed write; its own result
  // reports data that could not be flushed.
  return fclose(file) == 0 && ok;
}

}  // namespace test
}  // namespace nuvela
