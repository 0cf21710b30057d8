// AudioBgmPcmRingBuffer: the byte ring through which decoded background
// music passes from the decoding runner to the audio thread, addressed by
// absolute stream position. It keeps up to a history limit of already-read
// bytes behind the read position (short backward seeks and reads need no
// decoding), grows without losing its contents, and can wrap a fully
// decoded buffer.
//
//   AudioBgmPcmRingBuffer ring;
//   ring.Reserve(192000);               // 1 s of 48 kHz stereo 16-bit
//   ring.SetHistoryLimit(19200);        // keep 100 ms behind the reader
//   ring.Write(pcm, 3840);              // true: 20 ms at positions 0..3839
//   ring.Read(out, 3840);               // true
//   ring.Seek(1920);                    // 0: position 1920 is still held
//   ring.Seek(9000);                    // 5160: bytes still to arrive
//
// Positions are byte offsets from the start of the stream; they never wrap
// (only the storage index is taken modulo the capacity). A write never
// overwrites unread bytes or the kept history; one that does not fit
// writes nothing. Failures show in the results; nothing is logged.
//
// Threading: every operation takes the ring's one lock for its whole
// duration (copies included; one frame's worth, so the audio thread's wait
// stays short). read_position() is also atomic and needs no lock.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_RING_BUFFER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_RING_BUFFER_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

class AudioBgmPcmRingBuffer {
 public:
  AudioBgmPcmRingBuffer() = default;
  AudioBgmPcmRingBuffer(const AudioBgmPcmRingBuffer&) = delete;
  AudioBgmPcmRingBuffer& operator=(const AudioBgmPcmRingBuffer&) = delete;

  // Appends |length| bytes at the write position. False (nothing written)
  // for a null pointer, a negative length, or when they do not fit.
  [[nodiscard]] bool Write(const void* bytes, int64_t length);
  // Copies |length| bytes from the read position and advances it. False
  // (nothing read) when fewer are available.
  [[nodiscard]] bool Read(void* destination, int64_t length);
  // Copies up to |length| bytes from the read position, as many as are
  // available, and advances past them; the count (0 for a null pointer or a
  // negative length).
  [[nodiscard]] int64_t ReadUpTo(void* destination, int64_t length);
  // Moves the read position back by |length| and copies the bytes there.
  // False when fewer than |length| held bytes lie behind it.
  [[nodiscard]] bool ReadBackward(void* destination, int64_t length);
  // Moves the read position to max(|position|, 0): 0 when the bytes there
  // are held, the number still to arrive when it lies beyond the write
  // position, or the (negative) distance to the old begin when it lies
  // before the held bytes, which are then dropped.
  int64_t Seek(int64_t position);
  // Empties the ring at max(|position|, 0).
  void Reset(int64_t position);
  // Grows the storage to |capacity| bytes keeping the held bytes; a
  // smaller or equal capacity changes nothing.
  void Reserve(int64_t capacity);
  // The already-read bytes writes must keep, at most the capacity.
  void SetHistoryLimit(int64_t bytes);
  // Takes |buffer| as the storage: its bytes are held from the begin
  // position, the read position goes to 0.
  bool Attach(const SharedByteBuffer& buffer);
  // The storage (shared), its visible size set to the bytes written.
  SharedByteBuffer GetBuffer();

  int64_t begin();
  int64_t write_position();
  int64_t read_position() const { return read_.load(); }
  int64_t capacity();
  int64_t FreeSpace();
  int64_t Available();
  // Bytes held behind the read position (0 while it is beyond the writes).
  int64_t Behind();

 private:
  int64_t CapacityLocked() const;
  int64_t FreeSpaceLocked() const;
  void CopyIn(uint8_t* storage, int64_t capacity, int64_t position,
              const uint8_t* bytes, int64_t length);
  void CopyOut(const uint8_t* storage, int64_t capacity, int64_t position,
               uint8_t* bytes, int64_t length) const;

  std::mutex mutex_;
  int64_t begin_ = 0;
  std::atomic<int64_t> read_{0};
  int64_t write_ = 0;
  int64_t history_limit_ = 0;
  SharedByteBuffer storage_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_RING_BUFFER_H_
