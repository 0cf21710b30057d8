// The inference interfaces through which the AI filters run their networks.
// The host implements them over its neural-network runtime and hands the
// filters a NetFactory; the library itself never links a runtime.
//
//   InferenceNet* net = factory(&holder);            // owned by the holder
//   net->LoadModel("model.param", "model.bin");      // 0 on success
//   InferenceMat* in = net->CreateMat(257, 4, 1);    // caller owns it
//   in->Fill(0.0f);
//   InferenceExtractor* ex = net->CreateExtractor();
//   ex->Input(0, in);                                // 0 on success
//   InferenceMat* out = net->CreateMat();
//   ex->Extract(196, out);                           // out->Data() holds it
//   delete ex; delete out; delete in; delete net;
//
// Mats are float and contiguous: row after row, channel after channel. A
// filter copies a fixed number of floats out of an extracted mat, so it asks
// the mat how many it holds (Size) before reading.
//
// Threads: none inside; one network, its mats and extractors are used by one
// thread at a time.
#ifndef SRC_COMMON_INFERENCE_NET_H_
#define SRC_COMMON_INFERENCE_NET_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

// A float tensor of up to three dimensions.
class InferenceMat {
 public:
  virtual ~InferenceMat() = default;
  // Every element, including any filler at channel ends.
  virtual void Fill(float value) = 0;
  // The first float; null for an empty mat.
  virtual float* Data() = 0;
  // Floats reachable contiguously from Data(); 0 for an empty mat.
  virtual size_t Size() const = 0;
  // The first float of channel |q| / of row |y| of the first channel.
  virtual float* Channel(int32_t q) = 0;
  virtual float* Row(int32_t y) = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t Channels() const = 0;
  // Floats of all channels, filler at channel ends included.
  virtual size_t Total() const = 0;
  // True without data or with a total of 0.
  virtual bool Empty() const = 0;
  // Becomes a one-dimensional view of |width| floats sharing the data (a
  // compact copy when channels carry filler); empty when the counts differ.
  virtual void Reshape(int32_t width) = 0;
};

// One inference over a loaded network: inputs by blob index, then extracts.
class InferenceExtractor {
 public:
  virtual ~InferenceExtractor() = default;
  // Sets blob |index| to |mat|. 0 on success; non-zero on failure, also for a
  // null mat.
  virtual int32_t Input(int32_t index, InferenceMat* mat) = 0;
  // Computes blob |index| into |mat|, replacing its shape and data. 0 on
  // success; non-zero on failure, also for a null mat.
  virtual int32_t Extract(int32_t index, InferenceMat* mat) = 0;
  // The same by blob name; -1 also for an unknown name.
  virtual int32_t Input(const char* name, InferenceMat* mat) = 0;
  virtual int32_t Extract(const char* name, InferenceMat* mat) = 0;
};

// A network: structure text, then weights.
class InferenceNet {
 public:
  virtual ~InferenceNet() = default;
  // 0 when both files load; -1 otherwise (the network is cleared). A null
  // path counts as an empty one.
  virtual int32_t LoadModel(const char* structure_path,
                            const char* weights_path) = 0;
  // New mats; contents undefined. The caller owns them.
  virtual InferenceMat* CreateMat() = 0;
  virtual InferenceMat* CreateMat(int32_t width, int32_t height) = 0;
  virtual InferenceMat* CreateMat(int32_t width, int32_t height,
                                  int32_t channels) = 0;
  // A new extractor bound to the loaded network; the caller owns it.
  virtual InferenceExtractor* CreateExtractor() = 0;
  // Blob indexes of the loaded graph's inputs and outputs; empty before a
  // load.
  virtual std::vector<int32_t> GetInputIndexes() const = 0;
  virtual std::vector<int32_t> GetOutputIndexes() const = 0;
  virtual size_t GetOutputCount() const = 0;
};

// Makes the network of the filter whose network holder is at |holder|. The
// holder owns the result.
typedef InferenceNet* (*NetFactory)(void* holder);

#endif  // SRC_COMMON_INFERENCE_NET_H_
