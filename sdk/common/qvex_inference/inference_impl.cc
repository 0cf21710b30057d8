/*
 * Wraps qvex nets, extractors and tensors in the inference interfaces and supplies the runtime's
 * memory and log output. A factory installs the hooks and builds a net; the net loads a model from
 * two files and makes mats and extractors, and an extractor hands the tensors inside the mats to
 * the runtime. Wrapper objects and runtime blocks share one allocator, whose header tells
 * InferenceFree where a block came from. A model has to be loaded before an extractor is made for
 * it.
 */
#include "sdk/common/qvex_inference/inference_impl.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <new>
#include <utility>

#include "nuvela_base/core/memory_pool.h"
#include "nuvela_base/logger/logging.h"
#include "qvex/allocator.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/tensor.h"
#include "sdk/common/qvex_inference/inference_layers.h"

namespace nuvela {
namespace {

constexpr LogTag kTag{"qvex-inference", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogError = 2;

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that logs.
#define INFERENCE_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

// Must stay in ascending order, since InferenceMalloc takes the first class that fits. There is no
// 8192 class, so a request of 4089 bytes, 4097 with its header, takes a 16384-byte block.
constexpr size_t kSizeClasses[] = {128,   256,   512,    1024,   2048,   4096,
                                   16384, 32768, 65536,  524288, 1048576};
// Where each block records its pool (null: the system allocator's). Eight
// bytes keep the blocks 8-byte aligned; the runtime aligns tensors itself.
constexpr size_t kHeader = 8;
static_assert(sizeof(MemoryPool*) <= kHeader, "header holds a pointer");

// Wrapper objects live in InferenceMalloc memory like the runtime's.
class PooledObject {
 public:
  // Runs before the object's constructor, so the hooks are in place before a member can allocate
  // through the runtime.
  static void* operator new(size_t size) {
    InstallInferenceHooks();
    void* p = InferenceMalloc(size);
    // A throwing operator new may not return null: the constructor would run on a null pointer.
    if (!p)
      throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) { InferenceFree(p); }
};

class Mat : public InferenceMat, public PooledObject {
 public:
  Mat() = default;
  Mat(int32_t w, int32_t h) { tensor_.create_2d(w, h, 4u, nullptr); }
  Mat(int32_t w, int32_t h, int32_t c) {
    tensor_.create_3d(w, h, c, 4u, nullptr);
  }

  // Writes through the filler between channels too: a 3 x 1 x 2 mat has 8 floats here, not 6.
  void Fill(float value) override {
    float* p = Data();
    const size_t n = Total();
    for (size_t i = 0; i < n; ++i)
      p[i] = value;
  }
  float* Data() override { return static_cast<float*>(tensor_.data); }
  size_t Size() const override { return tensor_.total(); }
  // Steps by cstep, the padded channel size in floats, not by w * h: with 3 x 1 channels, channel
  // 1 starts at float 4.
  float* Channel(int32_t q) override {
    return static_cast<float*>(tensor_.data) + tensor_.cstep * q;
  }
  // Counts from the start of the data, so it reaches the rows of channel 0. The cast makes the
  // product a size_t, beyond the 32-bit range.
  float* Row(int32_t y) override {
    return static_cast<float*>(tensor_.data) + static_cast<size_t>(tensor_.w) * y;
  }
  int32_t Width() const override { return tensor_.w; }
  int32_t Height() const override { return tensor_.h; }
  int32_t Channels() const override { return tensor_.c; }
  size_t Total() const override { return tensor_.total(); }
  bool Empty() const override { return tensor_.empty(); }
  // Leaves the mat empty when w differs from the number of floats, so check Empty() afterwards and
  // fetch Data() again.
  void Reshape(int32_t w) override { tensor_ = tensor_.reshape_1d(w, nullptr); }

  qvex::Tensor& tensor() { return tensor_; }

 private:
  qvex::Tensor tensor_;
};

class Extractor : public InferenceExtractor, public PooledObject {
 public:
  // Takes the blob count at construction, so an extractor made before LoadModel would be sized for
  // a net without blobs.
  explicit Extractor(const qvex::Net* net)
      : extractor_(net, net->blobs().size()) {}

  int32_t Input(int32_t index, InferenceMat* mat) override {
    if (!mat)
      return -1;
    // The cast is unchecked: the mat must be a Mat from this code, not another implementation of
    // InferenceMat.
    return extractor_.input_by_index(index, static_cast<Mat*>(mat)->tensor());
  }
  int32_t Extract(int32_t index, InferenceMat* mat) override {
    if (!mat)
      return -1;
    return extractor_.extract_by_index(index, static_cast<Mat*>(mat)->tensor(),
                                       0);
  }
  int32_t Input(const char* name, InferenceMat* mat) override {
    if (!mat || !name)
      return -1;
    return extractor_.input(name, static_cast<Mat*>(mat)->tensor());
  }
  int32_t Extract(const char* name, InferenceMat* mat) override {
    if (!mat || !name)
      return -1;
    return extractor_.extract(name, static_cast<Mat*>(mat)->tensor(), 0);
  }

 private:
  qvex::Extractor extractor_;
};

class Net : public QvexInferenceNet, public PooledObject {
 public:
  explicit Net(const InferenceOption& option) : option_(option) {
    // Done before a load can happen, because the param file refers to these layers by type name.
    RegisterInferenceLayers(&net_);
    net_.opt.num_threads = option.num_threads;
    net_.opt.use_packing_layout = option.use_packing_layout;
    net_.opt.use_fp16_storage = option.use_fp16_storage;
    net_.opt.reserved_0[0] = option.reserved_flag_0;
    net_.opt.reserved_0[1] = option.reserved_flag_1;
    net_.opt.reserved_text = option.text;
  }
  ~Net() override { net_.clear(); }

  InferenceMat* CreateMat() override { return new Mat(); }
  InferenceMat* CreateMat(int32_t w, int32_t h) override { return new Mat(w, h); }
  InferenceMat* CreateMat(int32_t w, int32_t h, int32_t c) override {
    return new Mat(w, h, c);
  }

  // Opens both files before touching the net, so a missing file keeps the model loaded earlier,
  // while a file that fails to parse clears it. Returns 0 or -1.
  int32_t LoadModel(const char* param_path, const char* weights_path) override {
    // Null becomes an empty path, which fopen refuses; the log's %s then gets a real string.
    const char* param = param_path ? param_path : "";
    const char* weights = weights_path ? weights_path : "";
    FILE* param_file = fopen(param, "rb");
    FILE* weights_file = fopen(weights, "rb");
    int32_t result = -1;
    if (!param_file || !weights_file) {
      INFERENCE_LOG(kLogError,
                    "load model failed, param_path: %s, model_path: %s, open "
                    "file failed",
                    param, weights);
    } else {
      const int param_result = net_.load_param_from_file(param_file);
      // Runs even when the param file failed, so the log line can give both results.
      const int model_result = net_.load_model_from_file(weights_file);
      if (param_result == 0 && model_result == 0) {
        INFERENCE_LOG(kLogInfo, "load model success, param_path: %s, model_path: %s",
                      param, weights);
        result = 0;
      } else {
        INFERENCE_LOG(kLogError,
                      "load model failed, param_path: %s, load_param_res: %d, "
                      "model_path: %s, load_model_res: %d",
                      param, param_result, weights, model_result);
        net_.clear();
      }
    }
    if (param_file)
      fclose(param_file);
    if (weights_file)
      fclose(weights_file);
    return result;
  }

  InferenceExtractor* CreateExtractor() override { return new Extractor(&net_); }
  std::unique_ptr<InferenceExtractor> CreateOwnedExtractor() override {
    return std::unique_ptr<InferenceExtractor>(CreateExtractor());
  }
  size_t GetOutputCount() const override { return net_.output_indexes().size(); }
  int32_t RegisterCustomLayer(const char* type,
                              qvex::LayerCreatorFunc creator) override {
    return net_.register_custom_layer(type, creator, nullptr, nullptr);
  }
  std::vector<int32_t> GetInputIndexes() const override {
    return std::vector<int32_t>(net_.input_indexes().begin(),
                                net_.input_indexes().end());
  }
  std::vector<int32_t> GetOutputIndexes() const override {
    return std::vector<int32_t>(net_.output_indexes().begin(),
                                net_.output_indexes().end());
  }

 private:
  qvex::Net net_;
  const InferenceOption option_;
};

}  // namespace

void InstallInferenceHooks() {
  static std::once_flag once;
  // Concurrent first callers wait here until both hooks are set. A runtime block allocated before
  // the memory hooks would have no header for InferenceFree to read.
  std::call_once(once, [] {
    qvex::set_log_hook(&InferenceLogHook);
    qvex::set_memory_hooks(&InferenceMalloc, &InferenceFree);
    INFERENCE_LOG(kLogInfo,
                  "qvex version: %s, log hook: %p, malloc hook: %p, free "
                  "hook: %p",
                  qvex::qvex_version(), reinterpret_cast<void*>(&InferenceLogHook),
                  reinterpret_cast<void*>(&InferenceMalloc),
                  reinterpret_cast<void*>(&InferenceFree));
  });
}

void* InferenceMalloc(size_t size) {
  MemoryPool* pool = nullptr;
  for (size_t size_class : kSizeClasses) {
    // Subtracting from the class, at least 128, cannot wrap, while adding to a huge size could.
    // 120 bytes fit class 128; 121 go to 256.
    if (size <= size_class - kHeader) {
      pool = MemoryPool::ForSize(size_class);
      break;
    }
  }
  unsigned char* block = nullptr;
  if (pool) {
    // A pool that returns null ends in a null result; there is no second try with malloc.
    block = static_cast<unsigned char*>(pool->Allocate());
  } else if (size <= SIZE_MAX - kHeader) {
    block = static_cast<unsigned char*>(malloc(size + kHeader));
  }
  if (!block)
    return nullptr;
  *reinterpret_cast<MemoryPool**>(block) = pool;
  return block + kHeader;
}

void InferenceFree(void* p) {
  if (!p)
    return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  MemoryPool* pool = *reinterpret_cast<MemoryPool**>(block);
  if (pool)
    MemoryPool::Free(pool, block);
  else
    free(block);
}

void InferenceLogHook(int level, const char* format, va_list args) {
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  // Formats from a copy, because vsnprintf uses up its list and a long message needs args again.
  // The result is the full length without the terminator, so up to 1023 characters fit the buffer.
  const int needed = vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  if (needed < 0)
    return;
  const int32_t severity = level == 2 ? kLogError : kLogInfo;
  if (static_cast<size_t>(needed) < sizeof(buffer)) {
    // Passed through "%s", so a percent sign in the finished text is not taken as a format.
    LogPrintTaggedPlain(severity, __FILE__, __LINE__, &kTag, "%s", buffer);
    return;
  }
  // One extra byte takes the terminator of vsnprintf; the resize below drops it again.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  va_copy(copy, args);
  vsnprintf(&text[0], text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(needed));
  LogPrintTaggedPlain(severity, __FILE__, __LINE__, &kTag, "%s", text.c_str());
}

InferenceMat* CreateInferenceMat() {
  InstallInferenceHooks();
  return new Mat();
}

InferenceMat* CreateInferenceMat(int32_t w, int32_t h) {
  InstallInferenceHooks();
  return new Mat(w, h);
}

QvexInferenceNet* CreateInferenceNet() {
  return CreateInferenceNet(InferenceOption());
}

QvexInferenceNet* CreateInferenceNet(const InferenceOption& option) {
  InstallInferenceHooks();
  return new Net(option);
}

}  // namespace nuvela
