// Operation sequences on the ring against a plain model: a map from stream
// position to byte. Every byte read must be the one written at that
// position, and every result and count must match the model's.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "audio/engine2/bgm_service/audio_bgm_pcm_ring_buffer.h"

namespace {

// Mirrors the ring's counters but keeps each held byte under its absolute position, so the
// expected values involve no wrapping.
struct Model {
  int64_t begin = 0, read = 0, write = 0, history = 0, capacity = 0;
  std::map<int64_t, uint8_t> bytes;

  int64_t FreeSpace() const {
    const int64_t kept = std::min(read - begin, history);
    return std::max<int64_t>(0,
                             std::min(capacity, capacity - (write - (read - kept))));
  }
  // Forgets bytes the ring has overwritten; a later read of one would fail the lookup.
  void DropBefore(int64_t position) {
    bytes.erase(bytes.begin(), bytes.lower_bound(position));
  }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // Gives 0 once the input has run out, so an operation cut short still gets defined arguments.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Ranges from -10 to 2989, so negative and zero lengths occur too; with the input used up it is
  // -10.
  int64_t Length() { return (Byte() << 8 | Byte()) % 3000 - 10; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Aborts without using assert, so the checks also work in builds that define NDEBUG; the fuzzer
// reports the abort as a crash.
void Check(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

// Takes three bytes for each operation, one for its kind and two for its length. Where an
// operation has a result, the expected one is worked out from the model's state before it and
// compared with the ring's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  nuvela::AudioBgmPcmRingBuffer ring;
  Model model;
  // Runs on through rejected writes and wraps after 255; neighbouring bytes differ, so a copy
  // shifted by a few positions shows.
  uint8_t stamp = 0;
  std::vector<uint8_t> buffer;
  while (!in.empty()) {
    const uint8_t op = in.Byte() % 8;
    const int64_t n = in.Length();
    switch (op) {
      case 0: {  // Write
        // One spare byte: a zero-length write still passes a real pointer.
        buffer.resize(static_cast<size_t>(std::max<int64_t>(n, 0)) + 1);
        for (auto& b : buffer)
          b = ++stamp;
        const bool expected =
            n >= 0 && (n == 0 || (model.capacity > 0 && model.FreeSpace() >= n));
        Check(ring.Write(buffer.data(), n) == expected);
        if (expected && n > 0) {
          for (int64_t i = 0; i < n; ++i)
            model.bytes[model.write + i] = buffer[static_cast<size_t>(i)];
          model.write += n;
          // With capacity 1000 and begin 0, moving write from 900 to 1200 makes begin 200.
          if (model.write - model.begin > model.capacity) {
            model.begin = model.write - model.capacity;
            model.DropBefore(model.begin);
          }
        }
        break;
      }
      case 1:    // Read
      case 2: {  // ReadBackward
        buffer.assign(static_cast<size_t>(std::max<int64_t>(n, 0)) + 1, 0);
        const bool backward = op == 2;
        bool expected;
        if (!backward) {
          expected = n >= 0 && (n == 0 || (model.capacity > 0 &&
                                           model.write - model.read >= n));
        } else {
          // No exception for n == 0: a backward read of nothing still needs storage and a reader
          // not beyond the writes.
          expected = n >= 0 && model.capacity > 0 && model.read <= model.write &&
                     model.read - model.begin >= n;
        }
        const bool got = backward ? ring.ReadBackward(buffer.data(), n)
                                  : ring.Read(buffer.data(), n);
        Check(got == expected);
        if (expected && n > 0) {
          const int64_t from = backward ? model.read - n : model.read;
          for (int64_t i = 0; i < n; ++i) {
            auto it = model.bytes.find(from + i);
            Check(it != model.bytes.end());
            Check(it->second == buffer[static_cast<size_t>(i)]);
          }
          model.read = backward ? from : model.read + n;
        }
        break;
      }
      case 3: {  // Seek
        // Tripled, the target reaches up to 8967, well past the largest length of 2989, so seeks
        // beyond the writes come up.
        const int64_t p = std::max<int64_t>(n * 3, 0);
        int64_t expected = 0;
        if (p < model.begin) {
          expected = p - model.begin;
          model.begin = model.write = p;
          model.bytes.clear();
        } else if (p > model.write) {
          expected = p - model.write;
        }
        model.read = p;
        Check(ring.Seek(n * 3) == expected);
        break;
      }
      case 4: {  // Reset
        const int64_t p = std::max<int64_t>(n, 0);
        ring.Reset(n);
        model.begin = model.read = model.write = p;
        model.bytes.clear();
        break;
      }
      case 5: {  // Reserve
        ring.Reserve(n);
        if (n > model.capacity)
          model.capacity = n;
        break;
      }
      case 6: {  // SetHistoryLimit
        ring.SetHistoryLimit(n);
        // Uses the capacity of this moment, as the ring does; a later Reserve leaves the limit
        // alone.
        model.history = std::min(model.capacity, std::max<int64_t>(n, 0));
        break;
      }
      case 7: {  // ReadUpTo
        buffer.assign(static_cast<size_t>(std::max<int64_t>(n, 0)) + 1, 0);
        // The reader may be beyond the writes, where the difference is negative and the count must
        // be 0.
        const int64_t expected =
            n > 0 && model.capacity > 0
                ? std::max<int64_t>(0, std::min(n, model.write - model.read))
                : 0;
        Check(ring.ReadUpTo(buffer.data(), n) == expected);
        for (int64_t i = 0; i < expected; ++i) {
          auto it = model.bytes.find(model.read + i);
          Check(it != model.bytes.end());
          Check(it->second == buffer[static_cast<size_t>(i)]);
        }
        model.read += expected;
        break;
      }
    }
    // Comparing positions and counts after each operation shows a wrong one at the step that
    // caused it, even if no byte is read later.
    Check(ring.begin() == model.begin);
    Check(ring.read_position() == model.read);
    Check(ring.write_position() == model.write);
    Check(ring.capacity() == model.capacity);
    Check(ring.FreeSpace() == model.FreeSpace());
    Check(ring.Available() == std::max<int64_t>(0, model.write - model.read));
  }
  return 0;
}
