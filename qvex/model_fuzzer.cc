// Fuzzes the parameter text parser, the weight reader and the memory
// loaders: the input's first byte splits it into a parameter text and a
// weight image, and its low bit puts the magic number in front of the text
// so that the search reaches the layer entries quickly. Bad input must fail
// with a code, never crash or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "qvex/allocator.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"

namespace {

void Quiet(int, const char*, va_list) {}

// A model may ask for tensors of any size; past this the allocation fails
// as it would on a device, and the runtime must report it.
void* LimitedMalloc(size_t size) {
  return size > (64u << 20) ? nullptr : malloc(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  qvex::set_memory_hooks(LimitedMalloc, free);
  if (size < 1)
    return 0;
  const size_t split = size > 1 ? data[0] * (size - 1) / 255 : 0;
  const std::string param =
      std::string(data[0] & 1 ? "7767517\n" : "") +
      std::string(reinterpret_cast<const char*>(data + 1), split);
  const std::string weights(reinterpret_cast<const char*>(data + 1 + split),
                            size - 1 - split);
  qvex::Net net;
  net.opt.use_local_pool_allocator = false;
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(param.data());
  qvex::DataReaderFromMemory dr(cursor, param.size());
  if (net.load_param(dr) != 0)
    return 0;
  const unsigned char* wcursor = reinterpret_cast<const unsigned char*>(weights.data());
  qvex::DataReaderFromMemory wdr(wcursor, weights.size());
  if (net.load_model(wdr) != 0)
    return 0;
  // Run what does not need inputs.
  qvex::Extractor ex = net.create_extractor();
  for (int index : net.output_indexes()) {
    qvex::Tensor out;
    ex.extract_by_index(index, out, 0);
  }
  // Encrypted forms of the same bytes.
  qvex::Net encrypted;
  encrypted.load_param_from_memory(data, static_cast<int>(size));
  return 0;
}
