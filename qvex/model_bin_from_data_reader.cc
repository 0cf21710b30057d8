/*
 * Decodes weight blobs from a DataReader into 1-D tensors. For int8 and float payloads load first
 * asks the reader for a reference and wraps the bytes in place; if that fails it reads them in
 * pieces, checks the length and copies them into a new tensor. Half-precision and table blobs are
 * expanded to floats instead. Loads share the reader's position, so they must follow the order of
 * the blobs, and after a failed one the position may lie inside a blob.
 */
#include <string.h>

#include <vector>

#include "qvex/data_reader.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

constexpr uint32_t kFlagFloat32 = 0x0002C056;
constexpr uint32_t kFlagInt8 = 0x000D4B38;
constexpr uint32_t kFlagFloat16 = 0x01306B47;

// Rounds up to the next multiple of 4: 5 becomes 8 / 4 * 4 = 8, while 8 stays 8 because 11 / 4 is
// 2.
size_t RoundUp4(size_t n) {
  return (n + 3) / 4 * 4;
}

// Reads |n| bytes in pieces, so that a blob size larger than what the reader
// holds allocates no more than what is actually there. Returns the bytes read.
size_t ReadChunked(const DataReader& dr, size_t n, std::vector<unsigned char>* out) {
  constexpr size_t kChunk = 64 * 1024;
  out->clear();
  // For 100000 bytes this asks for 65536 and then 34464. A piece that comes back short ends the
  // loop, with the buffer cut to the bytes that arrived.
  while (out->size() < n) {
    const size_t want = n - out->size() < kChunk ? n - out->size() : kChunk;
    const size_t at = out->size();
    out->resize(at + want);
    const size_t got = dr.read(out->data() + at, want);
    out->resize(at + got);
    if (got < want)
      break;
  }
  return out->size();
}

}  // namespace

ModelBinFromDataReader::ModelBinFromDataReader(const DataReader& dr) : dr_(dr) {}

ModelBinFromDataReader::~ModelBinFromDataReader() = default;

Tensor ModelBinFromDataReader::load(int w, int type) const {
  // Checked before the cast to size_t, which would turn -1 into a huge count.
  if (w < 0) {
    qvex_log(2, "ModelBin read weight_data failed %zd", static_cast<ssize_t>(0));
    return Tensor();
  }
  const size_t count = static_cast<size_t>(w);
  if (type != 0 && type != 1) {
    qvex_log(2, "ModelBin load type %d not implemented", type);
    return Tensor();
  }
  if (type == 0) {
    uint32_t flag = 0;
    size_t nread = dr_.read(&flag, sizeof(flag));
    if (nread != sizeof(flag)) {
      qvex_log(2, "ModelBin read flag_struct failed %zd", static_cast<ssize_t>(nread));
      return Tensor();
    }
    if (flag == kFlagInt8) {
      const size_t n = RoundUp4(count);
      const void* ref = nullptr;
      // The reference covers the padding too, so the reader ends up at the next blob while the
      // tensor shows w values.
      if (dr_.reference(n, &ref) == n)
        return Tensor::create_external(const_cast<void*>(ref), 1, w, 1, 1, 1, 1u, 1);
      std::vector<unsigned char> buffer;
      nread = ReadChunked(dr_, n, &buffer);
      if (nread != n) {
        qvex_log(2, "ModelBin read int8_weights failed %zd", static_cast<ssize_t>(nread));
        return Tensor();
      }
      Tensor m;
      m.create_1d(w, 1u, nullptr);
      if (m.empty())
        return m;
      // Copies the values without their padding: for w = 5 the buffer holds 8 bytes and the tensor
      // takes 5.
      memcpy(m.data, buffer.data(), count);
      return m;
    }
    if (flag == kFlagFloat16) {
      const size_t n = RoundUp4(count * 2);
      const void* ref = nullptr;
      if (dr_.reference(n, &ref) == n)
        return cast_float16_array_to_float32(static_cast<const uint16_t*>(ref), w);
      std::vector<unsigned char> buffer;
      nread = ReadChunked(dr_, n, &buffer);
      if (nread != n) {
        qvex_log(2, "ModelBin read float16_weights failed %zd", static_cast<ssize_t>(nread));
        return Tensor();
      }
      std::vector<uint16_t> halves(count);
      memcpy(halves.data(), buffer.data(), count * 2);
      return cast_float16_array_to_float32(halves.data(), w);
    }
    if (flag != kFlagFloat32 && flag != 0) {
      float table[256];
      nread = dr_.read(table, sizeof(table));
      if (nread != sizeof(table)) {
        qvex_log(2, "ModelBin read quantization_value failed %zd", static_cast<ssize_t>(nread));
        return Tensor();
      }
      const size_t n = RoundUp4(count);
      std::vector<unsigned char> indexes;
      nread = ReadChunked(dr_, n, &indexes);
      if (nread != n) {
        qvex_log(2, "ModelBin read index_array failed %zd", static_cast<ssize_t>(nread));
        return Tensor();
      }
      Tensor m;
      m.create_1d(w, 4u, nullptr);
      if (m.empty())
        return m;
      float* out = m.ptr<float>();
      // An index is one byte, 0 to 255, so it cannot leave the 256-entry table.
      for (size_t i = 0; i < count; i++)
        out[i] = table[indexes[i]];
      return m;
    }
  }

  // Reached for type 1, where no flag is read, and for type 0 after a flag that announces plain
  // floats.
  const size_t n = count * 4;
  const void* ref = nullptr;
  if (dr_.reference(n, &ref) == n)
    return Tensor::create_external(const_cast<void*>(ref), 1, w, 1, 1, 1, 4u, 1);
  std::vector<unsigned char> buffer;
  size_t nread = ReadChunked(dr_, n, &buffer);
  if (nread != n) {
    qvex_log(2, "ModelBin read weight_data failed %zd", static_cast<ssize_t>(nread));
    return Tensor();
  }
  Tensor m;
  m.create_1d(w, 4u, nullptr);
  if (m.empty())
    return m;
  memcpy(m.data, buffer.data(), n);
  return m;
}

}  // namespace qvex
