// Extractor: one inference over a loaded Net. Set inputs, ask for an
// output; exactly the layers it depends on run, on the caller's thread,
// each input converted to the storage and packing its layer accepts.
//
//   qvex::Extractor ex = net.create_extractor();
//   ex.input("data", in);          // shares |in|, no copy
//   qvex::Tensor out;
//   ex.extract("prob", out, 0);    // 0: plain float32, elempack 1
//
// Between layers 16-bit tensors hold one format for the whole extraction:
// with both half-precision and bfloat16 storage switched on, half precision
// where the processor computes in it, else bfloat16 (a 16-bit tensor does
// not say which it holds). Dequantize and Requantize inputs (32-bit integer
// accumulators) are never converted.
//
// In light mode (the default) each intermediate tensor is freed once its
// consumer has run. The extractor's own records come from the memory hooks
// and layers with several blobs get their argument lists from a spare pair
// kept per thread, so with hooks that recycle blocks a steady stream of
// extractions leaves the system allocator alone. One extractor is used by one thread at a time; the net
// must outlive it, and the net's local pools lock internally, so extractors
// on one net may run on several threads at once.
#ifndef QVEX_EXTRACTOR_H_
#define QVEX_EXTRACTOR_H_

#include <stddef.h>

#include "qvex/net.h"
#include "qvex/tensor.h"

namespace qvex {

class ExtractorPrivate;

class Extractor {
 public:
  Extractor(const Net* net, size_t blob_count);
  Extractor(Extractor&& other) noexcept;
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;
  virtual ~Extractor();

  // Allocator of the tensors between layers (null: the net's local pool or
  // the aligned heap).
  void set_blob_allocator(Allocator* allocator);

  // The blob's tensor becomes |in| (shared). -1 for a bad index or name.
  int input_by_index(int blob_index, const Tensor& in);
  int input(const char* blob_name, const Tensor& in);

  // Runs what the blob needs and shares it into |out|. |type| 0 asks for
  // plain float32 with elempack 1; any other value returns the blob as the
  // network stored it. Returns 0 or the failing layer's result; -1 for a
  // bad index or name, or a blob that no layer produces and was not set.
  int extract_by_index(int blob_index, Tensor& out, int type);
  int extract(const char* blob_name, Tensor& out, int type);

 private:
  ExtractorPrivate* d;
};

}  // namespace qvex

#endif  // QVEX_EXTRACTOR_H_
