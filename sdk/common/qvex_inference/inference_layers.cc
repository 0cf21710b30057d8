/*
 * Computes real FFTs and standard deviations down the columns of float tensors and picks out
 * halves of their channels, as custom layers of a qvex network. RegisterInferenceLayers gives the
 * net one factory per layer type, and each forward call checks its input, allocates its output and
 * then fills it plane by plane. A complex tensor is kept split, with the real parts in the first
 * half of its channels and the imaginary parts in the second; Rfft writes that layout, and Irfft,
 * Real and Imag read it. The two FFT layers borrow their contexts and scratch memory from a
 * thread-local cache, so they need no lock.
 */
#include "sdk/common/qvex_inference/inference_layers.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "src/common/vek_fft.h"

namespace nuvela {
namespace {

constexpr int kNoMemory = -100;

// Columns are transformed this many at a time: the gathers and scatters then
// move whole cache lines of rows (16 floats) instead of one float of each.
constexpr int kColumnBlock = 16;

// FFT contexts and scratch columns of this thread, by transform size. A
// network uses one or two sizes; a few slots cover it without a lookup
// structure.
class ThreadFftCache {
 public:
  // Owns its context. A null fft marks a slot not used yet, and n has a meaning only beside a
  // non-null fft.
  struct Slot {
    int n = 0;
    VekFft* fft = nullptr;
  };

  // Runs at thread exit, because FftCache holds the object as a thread_local; a context from Get
  // must not be handed to code that outlives the thread.
  ~ThreadFftCache() {
    for (Slot& s : slots_)
      VekFft_Free(s.fft);
  }

  // Null when the library has no context for |n| (odd, or below 2).
  VekFft* Get(int n) {
    for (Slot& s : slots_) {
      if (s.fft && s.n == n)
        return s.fft;
    }
    // The new context is made before a slot is given up, so a size the library refuses leaves the
    // cached ones in place.
    VekFft* fft = VekFft_Create(n, n, 0);
    if (!fft)
      return nullptr;
    // Slots are replaced in turn 0, 1, 2, 3, 0 whatever their last use, so a fifth size frees the
    // context made first. A pointer from Get therefore holds good until four more sizes have been
    // created on this thread.
    Slot& victim = slots_[next_++ % kSlots];
    VekFft_Free(victim.fft);
    victim.n = n;
    victim.fft = fft;
    return fft;
  }

  // Column, real and imaginary scratch of at least |floats| floats each.
  float* Scratch(size_t floats, int which) {
    // Buffers grow and never shrink, and old contents stay in them, so a caller must write before
    // it reads. Growing may move the buffer, which ends any pointer taken earlier for the same
    // index; a forward call asks for each index once.
    std::vector<float>& v = scratch_[which];
    if (v.size() < floats)
      v.resize(floats);
    return v.data();
  }

 private:
  static constexpr int kSlots = 4;
  Slot slots_[kSlots];
  unsigned next_ = 0;
  std::vector<float> scratch_[3];
};

ThreadFftCache& FftCache() {
  static thread_local ThreadFftCache cache;
  return cache;
}

// Makes |top| like |bottom| with |h| rows and |c| channels (4-D when
// |bottom| is), from the blob allocator.
void CreateLike(const qvex::Tensor& bottom, int w, int h, int c,
                qvex::Tensor& top, const qvex::Option& opt) {
  // A 2-D bottom also gets a 3-D top, since the channel count has to be stored somewhere; Std
  // handles that case by itself. The 4u is the size of one float in bytes.
  if (bottom.dims == 4)
    top.create_4d(w, h, bottom.d, c, 4u, opt.blob_allocator);
  else
    top.create_3d(w, h, c, 4u, opt.blob_allocator);
}

// A channel of |t| holds this many planes of w × h floats.
int PlanesPerChannel(const qvex::Tensor& t) { return t.dims == 4 ? t.d : 1; }

// The slices of a channel lie back to back: with w = 64 and h = 512, slice 2 starts 2 * 64 * 512 =
// 65536 floats into the channel. The channel's own start comes from channel_ptr and is not
// computed here.
float* Plane(const qvex::Tensor& t, int channel, int slice) {
  return t.channel_ptr<float>(channel) +
         static_cast<size_t>(slice) * t.w * t.h;
}

class Rfft : public qvex::Layer {
 public:
  Rfft() { one_blob_only = true; }

  int forward(const qvex::Tensor& bottom, qvex::Tensor& top,
              const qvex::Option& opt) const override {
    if (bottom.dims < 2 || bottom.elemsize != 4u || bottom.elempack != 1)
      return -1;
    const int w = bottom.w, n = bottom.h, c = bottom.c;
    // The spectrum of a real signal is conjugate symmetric, so the bins from 0 to n/2 hold all of
    // it: 512 rows give 257.
    const int bins = n / 2 + 1;
    CreateLike(bottom, w, bins, 2 * c, top, opt);
    if (top.empty())
      return kNoMemory;
    ThreadFftCache& cache = FftCache();
    VekFft* fft = cache.Get(n);
    if (!fft)
      return kNoMemory;
    // A tensor narrower than a block needs scratch for its own columns and no more. With w = 64
    // and n = 512 this gives 16 * 512 = 8192 floats of columns and 16 * 257 = 4112 for each
    // spectrum half.
    const size_t block = static_cast<size_t>(w < kColumnBlock ? w : kColumnBlock);
    float* columns = cache.Scratch(block * n, 0);
    float* re = cache.Scratch(block * bins, 1);
    float* im = cache.Scratch(block * bins, 2);
    const int slices = PlanesPerChannel(bottom);
    for (int q = 0; q < c; ++q) {
      for (int z = 0; z < slices; ++z) {
        const float* in = Plane(bottom, q, z);
        float* out_re = Plane(top, q, z);
        float* out_im = Plane(top, c + q, z);
        // A single column is already contiguous in memory, so the transform reads and writes the
        // tensors directly, without gather or scatter.
        if (w == 1) {
          VekFft_ForwardSplit(fft, in, out_re, out_im, n);
          continue;
        }
        for (int x0 = 0; x0 < w; x0 += kColumnBlock) {
          // The last block may be narrower: w = 70 gives blocks at 0, 16, 32, 48 and 64, the last
          // with 6 columns.
          const int count = w - x0 < kColumnBlock ? w - x0 : kColumnBlock;
          // Transposes the block so that each column becomes n consecutive floats, which is how
          // the transform below is given its input. Rows form the outer loop, so the tensor is
          // read in memory order.
          for (int k = 0; k < n; ++k) {
            const float* row = in + static_cast<size_t>(k) * w + x0;
            for (int j = 0; j < count; ++j)
              columns[static_cast<size_t>(j) * n + k] = row[j];
          }
          for (int j = 0; j < count; ++j) {
            VekFft_ForwardSplit(fft, columns + static_cast<size_t>(j) * n,
                                re + static_cast<size_t>(j) * bins,
                                im + static_cast<size_t>(j) * bins, n);
          }
          for (int k = 0; k < bins; ++k) {
            float* row_re = out_re + static_cast<size_t>(k) * w + x0;
            float* row_im = out_im + static_cast<size_t>(k) * w + x0;
            for (int j = 0; j < count; ++j) {
              row_re[j] = re[static_cast<size_t>(j) * bins + k];
              row_im[j] = im[static_cast<size_t>(j) * bins + k];
            }
          }
        }
      }
    }
    return 0;
  }
};

class Irfft : public qvex::Layer {
 public:
  Irfft() { one_blob_only = false; }

  int forward(const std::vector<qvex::Tensor>& bottoms,
              std::vector<qvex::Tensor>& tops,
              const qvex::Option& opt) const override {
    if (bottoms.size() != 2 || tops.size() != 1)
      return -1;
    const qvex::Tensor& a = bottoms[0];
    const qvex::Tensor& b = bottoms[1];
    // The spectra are multiplied element by element below, so both inputs need the same shape,
    // depth included.
    if (a.dims < 2 || a.elemsize != 4u || a.elempack != 1 ||
        b.elemsize != 4u || b.elempack != 1 || a.w != b.w || a.h != b.h ||
        a.c != b.c || a.dims != b.dims || (a.dims == 4 && a.d != b.d))
      return -1;
    const int w = a.w, bins = a.h, d = a.c / 2;
    // Undoes Rfft's bins for even heights: 257 bins give 512 rows. One bin gives 0 and no bins
    // give -2, which the clamp in the next call turns into 0 so that a negative height is never
    // requested.
    const int n = 2 * bins - 2;
    qvex::Tensor& top = tops[0];
    CreateLike(a, w, n > 0 ? n : 0, d, top, opt);
    if (top.empty())
      return kNoMemory;
    ThreadFftCache& cache = FftCache();
    VekFft* fft = cache.Get(n);
    if (!fft)
      return kNoMemory;
    const size_t block = static_cast<size_t>(w < kColumnBlock ? w : kColumnBlock);
    // The same three buffers as in Rfft. They can be shared because each forward fills them before
    // reading and keeps nothing in them afterwards.
    float* re = cache.Scratch(block * bins, 1);
    float* im = cache.Scratch(block * bins, 2);
    float* columns = cache.Scratch(block * n, 0);
    const int slices = PlanesPerChannel(a);
    for (int q = 0; q < d; ++q) {
      for (int z = 0; z < slices; ++z) {
        const float* a_re = Plane(a, q, z);
        const float* a_im = Plane(a, d + q, z);
        const float* b_re = Plane(b, q, z);
        const float* b_im = Plane(b, d + q, z);
        float* out = Plane(top, q, z);
        for (int x0 = 0; x0 < w; x0 += kColumnBlock) {
          const int count = w - x0 < kColumnBlock ? w - x0 : kColumnBlock;
          for (int k = 0; k < bins; ++k) {
            const size_t row = static_cast<size_t>(k) * w + x0;
            for (int j = 0; j < count; ++j) {
              const size_t i = row + j;
              const size_t o = static_cast<size_t>(j) * bins + k;
              // Complex product with split parts, gathered by column in the same pass: (1 + 2i)(3
              // + 4i) gives re = 3 - 8 = -5 and im = 4 + 6 = 10. A product of spectra amounts to a
              // circular convolution of the columns over n rows.
              re[o] = a_re[i] * b_re[i] - a_im[i] * b_im[i];
              im[o] = a_re[i] * b_im[i] + a_im[i] * b_re[i];
            }
          }
          for (int j = 0; j < count; ++j) {
            VekFft_InverseSplit(fft, re + static_cast<size_t>(j) * bins,
                                im + static_cast<size_t>(j) * bins,
                                columns + static_cast<size_t>(j) * n, n);
          }
          for (int k = 0; k < n; ++k) {
            float* row = out + static_cast<size_t>(k) * w + x0;
            for (int j = 0; j < count; ++j)
              row[j] = columns[static_cast<size_t>(j) * n + k];
          }
        }
      }
    }
    return 0;
  }
};

// Copies channels [first, first + count) of |bottom| into a new |top|.
int CopyChannels(const qvex::Tensor& bottom, int first, int count,
                 qvex::Tensor& top, const qvex::Option& opt) {
  CreateLike(bottom, bottom.w, bottom.h, count, top, opt);
  if (count == 0)
    return 0;  // a tensor without channels, as the model expects
  if (top.empty())
    return kNoMemory;
  // Covers every slice of a 4-D channel, so one copy per channel is enough.
  const size_t plane = static_cast<size_t>(bottom.w) * bottom.h *
                       PlanesPerChannel(bottom);
  for (int q = 0; q < count; ++q)
    memcpy(top.channel_ptr<float>(q), bottom.channel_ptr<float>(first + q),
           plane * sizeof(float));
  return 0;
}

bool IsPlainFloat(const qvex::Tensor& t) {
  return t.dims >= 2 && t.elemsize == 4u && t.elempack == 1;
}

class Real : public qvex::Layer {
 public:
  Real() { one_blob_only = true; }
  int forward(const qvex::Tensor& bottom, qvex::Tensor& top,
              const qvex::Option& opt) const override {
    if (!IsPlainFloat(bottom))
      return -1;
    // Integer halving: 5 channels give channels 0 and 1, and a single channel gives an output
    // without channels, which still counts as success.
    return CopyChannels(bottom, 0, bottom.c / 2, top, opt);
  }
};

class Imag : public qvex::Layer {
 public:
  Imag() { one_blob_only = true; }
  int forward(const qvex::Tensor& bottom, qvex::Tensor& top,
              const qvex::Option& opt) const override {
    if (!IsPlainFloat(bottom))
      return -1;
    // Starts where Real stops: with 5 channels both counts are 2, so this copies channels 2 and 3
    // and leaves out channel 4.
    if (bottom.c > 1)
      return CopyChannels(bottom, bottom.c / 2, bottom.c / 2, top, opt);
    CreateLike(bottom, bottom.w, bottom.h, bottom.c, top, opt);
    if (top.empty())
      return kNoMemory;
    memset(top.data, 0, top.total() * sizeof(float));
    return 0;
  }
};

class Std : public qvex::Layer {
 public:
  Std() { one_blob_only = true; }
  int forward(const qvex::Tensor& bottom, qvex::Tensor& top,
              const qvex::Option& opt) const override {
    if (!IsPlainFloat(bottom))
      return -1;
    const int w = bottom.w, h = bottom.h;
    // Keeps a 2-D input 2-D; CreateLike would add a channel dimension.
    if (bottom.dims == 2)
      top.create_2d(w, 1, 4u, opt.blob_allocator);
    else
      CreateLike(bottom, w, 1, bottom.c, top, opt);
    if (top.empty())
      return kNoMemory;
    // With one row the divisor is 1, so the result is 0 instead of 0 / 0.
    const int divisor = (h > 2 ? h : 2) - 1;
    const int slices = PlanesPerChannel(bottom);
    for (int q = 0; q < bottom.c; ++q) {
      for (int z = 0; z < slices; ++z) {
        const float* in = Plane(bottom, q, z);
        float* out = Plane(top, q, z);
        // Takes two passes per column, the mean and then the squared distances from it. A column
        // of 1, 2, 3, 4 has mean 2.5 and squares summing to 5, so the output is sqrt(5 / 3), about
        // 1.29.
        for (int x = 0; x < w; ++x) {
          float sum = 0.0f;
          for (int y = 0; y < h; ++y)
            sum += in[static_cast<size_t>(y) * w + x];
          const float mean = h > 0 ? sum / h : 0.0f;
          float squares = 0.0f;
          for (int y = 0; y < h; ++y) {
            const float e = in[static_cast<size_t>(y) * w + x] - mean;
            squares += e * e;
          }
          out[x] = sqrtf(squares / divisor);
        }
      }
    }
    return 0;
  }
};

template <typename T>
qvex::Layer* Create(void*) {
  return new T;
}

}  // namespace

void RegisterInferenceLayers(qvex::Net* net) {
  net->register_custom_layer("torch.fft.rfft", &Create<Rfft>, nullptr, nullptr);
  net->register_custom_layer("torch.fft.irfft", &Create<Irfft>, nullptr,
                             nullptr);
  net->register_custom_layer("torch.real", &Create<Real>, nullptr, nullptr);
  net->register_custom_layer("torch.imag", &Create<Imag>, nullptr, nullptr);
  net->register_custom_layer("torch.std", &Create<Std>, nullptr, nullptr);
}

}  // namespace nuvela
