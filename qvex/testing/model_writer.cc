/*
 * Builds test models in memory: ParamWriter collects layer lines and joins them under a header,
 * WeightWriter appends blobs to one byte string, and EncryptModel encrypts such a string. One
 * scramble counter runs on across a ParamWriter's layers, so the order of AddLayer calls decides
 * the encoded bytes. Multi-byte weight values go out in the host's byte order.
 */
#include "qvex/testing/model_writer.h"

#include <string.h>

#include <openssl/evp.h>

#include "qvex/model_cipher.h"

namespace qvex {
namespace testing {

std::string ScrambleParams(const std::string& params, int* counter) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < params.size(); i++) {
    // A filler byte, then the carried byte.
    const unsigned char filler = static_cast<unsigned char>(0x5A + i * 7);
    // Only the counter's low byte enters the XOR. Starting from 48592 (0xBDD0), a first character
    // '0' (0x30) becomes 0x30 ^ 0xD0 = 0xE0, written after its filler as "5AE0". The filler
    // restarts with each block, the counter does not.
    const unsigned char carried =
        static_cast<unsigned char>(params[i]) ^ static_cast<unsigned char>(*counter & 0xFF);
    (*counter)++;
    for (unsigned char b : {filler, carried}) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
  }
  // The length counts hex digits, four per character of input: "0=4" announces 12.
  return "= " + std::to_string(hex.size()) + " " + hex;
}

void ParamWriter::AddLayer(const std::string& type, const std::string& name,
                           const std::vector<std::string>& bottoms,
                           const std::vector<std::string>& tops,
                           const std::string& params) {
  std::string line = type + " " + name + " " + std::to_string(bottoms.size()) +
                     " " + std::to_string(tops.size());
  for (const auto& b : bottoms)
    line += " " + b;
  for (const auto& t : tops)
    line += " " + t;
  // A layer without parameters leaves the counter alone, so it does not shift the encoding of
  // later blocks.
  if (!params.empty())
    line += " " + ScrambleParams(params, &counter_);
  lines_.push_back(line);
  blob_count_ += static_cast<int>(tops.size());
}

void ParamWriter::SetCounts(int layer_count, int blob_count) {
  layer_count_override_ = layer_count;
  blob_count_override_ = blob_count;
}

std::string ParamWriter::Text() const {
  // A negative override means "use the real count", so 0 can be announced, and passing -1 to
  // SetCounts leaves that count as added.
  const int layers = layer_count_override_ >= 0 ? layer_count_override_
                                                : static_cast<int>(lines_.size());
  const int blobs = blob_count_override_ >= 0 ? blob_count_override_ : blob_count_;
  std::string text = "7767517\n" + std::to_string(layers) + " " +
                     std::to_string(blobs) + "\n";
  for (const auto& l : lines_)
    text += l + "\n";
  return text;
}

void WeightWriter::Pad4() {
  // Pads the whole stream, not the single blob. Five int8 values after a 4-byte flag at the start
  // make 9 bytes, so three fillers bring it to 12.
  while (bytes_.size() % 4)
    bytes_.push_back('\x77');
}

void WeightWriter::AddRaw(const std::vector<float>& values) {
  bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

void WeightWriter::AddFloat32(const std::vector<float>& values, uint32_t flag) {
  bytes_.append(reinterpret_cast<const char*>(&flag), 4);
  AddRaw(values);
}

void WeightWriter::AddInt8(const std::vector<int8_t>& values) {
  const uint32_t flag = 0x000D4B38;
  bytes_.append(reinterpret_cast<const char*>(&flag), 4);
  bytes_.append(reinterpret_cast<const char*>(values.data()), values.size());
  Pad4();
}

void WeightWriter::AddFloat16(const std::vector<uint16_t>& values) {
  const uint32_t flag = 0x01306B47;
  bytes_.append(reinterpret_cast<const char*>(&flag), 4);
  bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * 2);
  Pad4();
}

void WeightWriter::AddTable(const std::vector<float>& table,
                            const std::vector<uint8_t>& indexes, uint32_t flag) {
  bytes_.append(reinterpret_cast<const char*>(&flag), 4);
  // The table takes 1024 bytes whatever its input: missing entries are zero and those past 256 are
  // dropped.
  std::vector<float> full(256, 0.f);
  for (size_t i = 0; i < table.size() && i < 256; i++)
    full[i] = table[i];
  bytes_.append(reinterpret_cast<const char*>(full.data()), 1024);
  bytes_.append(reinterpret_cast<const char*>(indexes.data()), indexes.size());
  Pad4();
}

std::string EncryptModel(const std::string& plain, int slot, bool weight_header) {
  ModelKey key;
  // An empty result means that no key was obtained for the slot.
  if (!get_model_key(slot, &key))
    return std::string();
  std::string input = weight_header ? std::string(32, '\x11') + plain : plain;
  // Padding adds 1 to 16 bytes, so the 32 spare bytes suffice until the final resize. An input of
  // 20 bytes gives n1 = 16 and n2 = 16; one of 16 bytes also ends at 32, since PKCS#7 then adds a
  // full block.
  std::string out(input.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key, key.iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n1,
                    reinterpret_cast<const unsigned char*>(input.data()),
                    static_cast<int>(input.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n1 + n2);
  return out;
}

}  // namespace testing
}  // namespace qvex
