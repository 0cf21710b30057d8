/*
 * Makes RSA key pairs and turns a JSON text into a signed file, as a command-line tool.
 * RunDumpSwitchTool picks the subcommand and does the file reading and writing, while
 * GenerateDumpSwitchKeyPair and MakeDumpSwitchFile work on strings in memory. The signed file
 * holds only RSA signature blocks laid end to end, each carrying a piece of the JSON itself rather
 * than a hash, so the public key recovers the text. OpenSSL objects are held in owning pointers,
 * so every early return frees them.
 */
#include "nuvela_base/dump/dump_switch_tool.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace nuvela {

namespace {

// PKCS #1 v1.5 signature padding takes at least 11 bytes of a block: 00 01, eight or more FF, then
// 00.
constexpr size_t kPkcs1Overhead = 11;
constexpr int kMinBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the text out because the pointer from BIO_get_mem_data belongs to |bio| and dies with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length))
                    : std::string();
}

// An empty file reads as success with an empty string; MakeDumpSwitchFile is what refuses empty
// JSON.
bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

bool WriteFile(const char* path, const std::string& bytes, mode_t mode) {
  FILE* file = fopen(path, "wb");
  if (!file)
    return false;
  // The mode passed to fopen's file is subject to the umask, and an existing file keeps its old
  // one, so it is set explicitly.
  chmod(path, mode);
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that it runs even after a short write; it also reports errors in
  // flushing buffered bytes.
  return fclose(file) == 0 && ok;
}

// Returns the exit code: 0 for requested help on stdout, 2 for a wrong command line.
int Usage(FILE* out) {
  fprintf(out,
          "usage: dump_switch_tool keygen PRIVATE_OUT PUBLIC_OUT [BITS]\n"
          "       dump_switch_tool make PRIVATE_KEY JSON_IN SWITCH_OUT\n"
          "keygen writes a new RSA key pair (3072 bits unless told);\n"
          "make signs the switch JSON into a \"DEBUG\" file.\n");
  return out == stdout ? 0 : 2;
}

}  // namespace

bool GenerateDumpSwitchKeyPair(int bits, DumpSwitchKeyPair* pair) {
  // Also keeps negative values from reaching the unsigned cast below.
  if (bits < kMinBits)
    return false;
  Pkey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  Bio priv(BIO_new(BIO_s_mem()));
  Bio pub(BIO_new(BIO_s_mem()));
  if (!key || !priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return false;
  }
  // |pair| is filled only once both keys are encoded, so a failure leaves it untouched.
  pair->private_pem = BioText(priv.get());
  pair->public_pem = BioText(pub.get());
  return true;
}

std::optional<std::string> MakeDumpSwitchFile(const std::string& json,
                                              const std::string& private_pem) {
  if (json.empty())
    return std::nullopt;
  Bio in(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)
              : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::nullopt;
  const size_t key_size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // A 3072-bit key has 384-byte blocks carrying up to 373 bytes each: 1000 bytes of JSON split
  // into 373, 373 and 254, giving 1152 bytes of output.
  const size_t piece = key_size - kPkcs1Overhead;
  std::string out;
  for (size_t offset = 0; offset < json.size(); offset += piece) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::string block(key_size, '\0');
    // In: the room in |block|. Out: the bytes written, which must fill the block, since the output
    // has no separators or lengths.
    size_t length = block.size();
    const size_t n = std::min(piece, json.size() - offset);
    // No digest is set on the context, so the piece is padded and signed as it stands.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&block[0]),
                      &length,
                      reinterpret_cast<const unsigned char*>(json.data()) +
                          offset,
                      n) != 1 ||
        length != key_size) {
      return std::nullopt;
    }
    out += block;
  }
  return out;
}

int RunDumpSwitchTool(int argc, const char* const* argv) {
  if (argc >= 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")))
    return Usage(stdout);
  if (argc >= 4 && argc <= 5 && !strcmp(argv[1], "keygen")) {
    // atoi gives 0 for text that is not a number, which the minimum size check then refuses.
    const int bits = argc == 5 ? atoi(argv[4]) : 3072;
    DumpSwitchKeyPair pair;
    if (!GenerateDumpSwitchKeyPair(bits, &pair)) {
      fprintf(stderr, "cannot make an RSA key of %d bits (at least %d)\n", bits,
              kMinBits);
      return 1;
    }
    if (!WriteFile(argv[2], pair.private_pem, 0600) ||
        !WriteFile(argv[3], pair.public_pem, 0644)) {
      fprintf(stderr, "cannot write the key files\n");
      return 1;
    }
    return 0;
  }
  if (argc == 5 && !strcmp(argv[1], "make")) {
    std::string pem, json;
    if (!ReadFile(argv[2], &pem) || !ReadFile(argv[3], &json)) {
      fprintf(stderr, "cannot read %s or %s\n", argv[2], argv[3]);
      return 1;
    }
    std::optional<std::string> file = MakeDumpSwitchFile(json, pem);
    if (!file) {
      fprintf(stderr, "not an RSA private key, or empty JSON\n");
      return 1;
    }
    if (!WriteFile(argv[4], *file, 0644)) {
      fprintf(stderr, "cannot write %s\n", argv[4]);
      return 1;
    }
    return 0;
  }
  return Usage(stderr);
}

}  // namespace nuvela
