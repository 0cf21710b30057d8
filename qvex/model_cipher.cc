/*
 * Loads encrypted parameter and weight files into a Net. The path loaders open a file and pass it
 * to the FILE loaders, which read it whole and pass the bytes to the memory loaders; these decrypt
 * with slot 0 for parameters or slot 1 for weights and feed the plain bytes to load_param or
 * load_model. Parameters must be loaded before weights, since load_model fails without layers. The
 * decrypted weights stay in the net's weight_image, because layers may point into them, while the
 * parameter text is dropped after parsing.
 */
#include "qvex/model_cipher.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "qvex/data_reader.h"
#include "qvex/net.h"

namespace qvex {
namespace {

// The deployment's keys, kept apart from their masks so that neither reads
// as a key in the binary; combined at run time.
constexpr unsigned char kKeyMaterial[2][32] = {
    {0x3a, 0x71, 0x0c, 0x95, 0xe2, 0x48, 0xb6, 0x1f, 0x57, 0xd0, 0x2c,
     0x83, 0x9e, 0x64, 0xf1, 0x0a, 0x6d, 0x12, 0xc8, 0x4b, 0x90, 0x3e,
     0xa7, 0x25, 0xfc, 0x58, 0x0b, 0x96, 0x41, 0xe3, 0x7f, 0xd2},
    {0x85, 0x2f, 0xd9, 0x40, 0x1b, 0xae, 0x63, 0xf7, 0x0e, 0x92, 0x5c,
     0xc1, 0x38, 0x7a, 0xe4, 0x16, 0xb3, 0x49, 0x07, 0xdd, 0x6e, 0x21,
     0x9a, 0xf5, 0x34, 0x88, 0xcb, 0x13, 0x5f, 0xa0, 0x2d, 0x76},
};
constexpr unsigned char kKeyMask[32] = {
    0x5e, 0x13, 0xa7, 0x29, 0xc4, 0x80, 0x3b, 0xf6, 0x61, 0x0d, 0x9a,
    0x47, 0xb2, 0xe8, 0x15, 0x7c, 0x24, 0xd3, 0x8f, 0x50, 0x0a, 0xbe,
    0x69, 0xc7, 0x33, 0xf1, 0x86, 0x1d, 0x98, 0x42, 0xe5, 0x6b};

// Bytes 0 to 15 of a slot's row give the key and bytes 16 to 31 the initialisation vector, each
// XORed with the mask byte at the same position. Another slot returns false and leaves the output
// untouched.
bool DefaultKeyProvider(int slot, ModelKey* key) {
  if (slot < 0 || slot > 1)
    return false;
  for (int i = 0; i < 16; i++) {
    key->key[i] = kKeyMaterial[slot][i] ^ kKeyMask[i];
    key->iv[i] = kKeyMaterial[slot][16 + i] ^ kKeyMask[16 + i];
  }
  return true;
}

ModelKeyProvider g_key_provider = DefaultKeyProvider;

// Reads a whole open file; -1 on a failed seek or tell, a file longer than
// an int can count, or a short read; -2 when the buffer cannot be allocated.
int ReadWholeFile(FILE* fp, unsigned char** data, int* length) {
  if (fseek(fp, 0, SEEK_END) != 0)
    return -1;
  const long size = ftell(fp);
  if (size < 0 || size > INT_MAX - 1 || fseek(fp, 0, SEEK_SET) != 0)
    return -1;
  // The extra byte means an empty file still asks for one byte; malloc(0) may return null, which
  // would be reported as an allocation failure.
  unsigned char* buffer = static_cast<unsigned char*>(malloc(size + 1));
  if (!buffer)
    return -2;
  if (fread(buffer, 1, size, fp) != static_cast<size_t>(size)) {
    free(buffer);
    return -1;
  }
  *data = buffer;
  *length = static_cast<int>(size);
  return 0;
}

// Reads an open file whole and hands it to |load|; |alloc_failure| is the
// result when the buffer cannot be allocated.
int LoadFromFile(Net* net, int (Net::*load)(const void*, int), FILE* fp,
                 int alloc_failure) {
  unsigned char* data = nullptr;
  int length = 0;
  const int read = ReadWholeFile(fp, &data, &length);
  if (read == -2) {
    qvex_log(2, "Alloc Mem failed!");
    return alloc_failure;
  }
  if (read != 0)
    return -1;
  // The memory loaders copy the bytes into a string of their own, so the buffer can be freed as
  // soon as they return.
  const int ret = (net->*load)(data, length);
  free(data);
  return ret;
}

int LoadFromPath(Net* net, int (Net::*load)(FILE*), const char* path) {
  FILE* fp = fopen(path, "rb");
  if (!fp) {
    qvex_log(2, "fopen %s failed", path);
    return -1;
  }
  const int ret = (net->*load)(fp);
  fclose(fp);
  return ret;
}

}  // namespace

void set_model_key_provider(ModelKeyProvider provider) {
  // The pointer is never left null, so get_model_key can call it unchecked.
  g_key_provider = provider ? provider : DefaultKeyProvider;
}

bool get_model_key(int slot, ModelKey* key) {
  return g_key_provider(slot, key);
}

bool decrypt_model_data(const std::string& input, std::string* output, int slot) {
  ModelKey key;
  if (!get_model_key(slot, &key))
    return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return false;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key, key.iv) == 1;
  // EVP_DecryptUpdate may write up to one 16-byte block more than it is given, and the extra room
  // also keeps element 0 valid for empty input. The input must be a different string, as it is
  // read after this resize.
  output->resize(input.size() + 16);
  int written = 0;
  int final_written = 0;
  if (ok)
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&(*output)[0]),
                           &written,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           static_cast<int>(input.size())) == 1;
  // The last block is held back until this call, which checks and strips its padding. For 40 plain
  // bytes, stored as 48, the update writes 32 and this call 8.
  if (ok)
    ok = EVP_DecryptFinal_ex(
             ctx, reinterpret_cast<unsigned char*>(&(*output)[0]) + written,
             &final_written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  output->resize(ok ? static_cast<size_t>(written + final_written) : 0);
  OPENSSL_cleanse(&key, sizeof(key));
  return ok;
}

int Net::load_param_from_memory(const void* data, int length) {
  // A negative length would turn into a huge size in the string constructor below.
  if (!data || length < 0)
    return -1;
  const std::string encrypted(static_cast<const char*>(data), length);
  std::string text;
  if (!decrypt_model_data(encrypted, &text, 0))
    return -1;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.c_str());
  DataReaderFromMemory dr(cursor, text.size());
  return load_param(dr);
}

int Net::load_param_from_file(FILE* fp) {
  return LoadFromFile(this, &Net::load_param_from_memory, fp, -1);
}

int Net::load_param_from_path(const char* path) {
  return LoadFromPath(this, &Net::load_param_from_file, path);
}

int Net::load_model_from_memory(const void* data, int length) {
  if (!data || length < 0)
    return -1;
  const std::string encrypted(static_cast<const char*>(data), length);
  // Layers of an earlier load may still point into the current image: it is
  // replaced only by an image that decrypts.
  std::string image;
  // The first 32 decrypted bytes are not weights and are dropped below, so a shorter image is
  // refused.
  if (!decrypt_model_data(encrypted, &image, 1) || image.size() < 32)
    return -1;
  image.erase(0, 32);
  weight_image.swap(image);
  // Taken from the member after the swap, since layers may keep pointers into these bytes. The
  // previous image now sits in the local string and lives until this function returns.
  const unsigned char* cursor =
      reinterpret_cast<const unsigned char*>(weight_image.data());
  DataReaderFromMemory dr(cursor, weight_image.size());
  return load_model(dr);
}

int Net::load_model_from_file(FILE* fp) {
  // A failed buffer allocation gives 1 here, unlike the parameter loader, where it gives -1 like
  // the other read failures.
  return LoadFromFile(this, &Net::load_model_from_memory, fp, 1);
}

int Net::load_model_from_path(const char* path) {
  return LoadFromPath(this, &Net::load_model_from_file, path);
}

}  // namespace qvex
