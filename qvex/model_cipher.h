// Decryption of the SDK's model files: AES-128-CBC with PKCS#7 padding, one
// key and initialisation vector per file kind (slot 0 the parameter file,
// slot 1 the weight file), supplied by a key provider.
//
//   std::string text;
//   if (qvex::decrypt_model_data(encrypted, &text, 0)) { /* parameter text */ }
//
// The default provider assembles the deployment's keys at run time; tests
// and tools install their own with set_model_key_provider before loading.
// The provider is a process-wide pointer, installed once before use.
#ifndef QVEX_MODEL_CIPHER_H_
#define QVEX_MODEL_CIPHER_H_

#include <string>

namespace qvex {

struct ModelKey {
  unsigned char key[16];
  unsigned char iv[16];
};

// Fills |key| for |slot| (0 or 1); false when it has none.
using ModelKeyProvider = bool (*)(int slot, ModelKey* key);

// Installs |provider|; null reinstalls the default.
void set_model_key_provider(ModelKeyProvider provider);
// The key of |slot| from the installed provider.
bool get_model_key(int slot, ModelKey* key);

// Decrypts |input| with the key of |slot| into |output|; false when the
// cipher fails or the padding does not check out.
bool decrypt_model_data(const std::string& input, std::string* output, int slot);

}  // namespace qvex

#endif  // QVEX_MODEL_CIPHER_H_
