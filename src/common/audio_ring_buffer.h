// VekRingBuffer: a fixed-capacity FIFO of fixed-size elements (2 bytes for
// 16-bit PCM, 4 for float) between a producer and a consumer that work in
// different block sizes. It never grows: a write that does not fit drops its
// surplus, a read that finds too little zero-fills the rest. Over- and
// underruns are logged (level -1) only when the state changes, so a steady
// run of short reads gives one line.
//
//   VekRingBuffer* rb = VekRingBuffer_Create(480, sizeof(int16_t));
//   VekRingBuffer_WriteAudioData(rb, pcm, 160);          // 160
//   VekRingBuffer_ReadAudioData(rb, out, 320);           // 160, then 160 zeros
//   VekRingBuffer_MoveReadPointer(rb, -160);             // -160: re-read them
//   rb = VekRingBuffer_Free(rb);                         // null
//
// Counts are in elements. A null handle makes every operation a no-op that
// returns 0 (or null). Threads: one buffer belongs to one processing object
// and is used on its thread; there is no locking.
#ifndef SRC_COMMON_AUDIO_RING_BUFFER_H_
#define SRC_COMMON_AUDIO_RING_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

struct VekRingBuffer {
  size_t read_pos;      // next element to read, 0..capacity
  size_t write_pos;     // next element to write, 0..capacity
  size_t capacity;      // elements held
  size_t element_size;  // bytes per element
  // 1 when the writer has wrapped and is one lap ahead of the reader; full is
  // wrapped with write_pos == read_pos.
  int32_t wrapped;
  uint8_t* data;        // capacity x element_size bytes
  int32_t underrun;     // 1 while the last read asked for more than was there
  int32_t overrun;      // 1 while the last write offered more than fitted
};

// Null when either argument is 0 or allocation fails. The data is zeroed.
VekRingBuffer* VekRingBuffer_Create(size_t element_count, size_t element_size);
// Frees the buffer; returns null for the caller to store.
VekRingBuffer* VekRingBuffer_Free(VekRingBuffer* rb);
// Back to empty and zeroed without reallocating; run states cleared.
void VekRingBuffer_Clear(VekRingBuffer* rb);
size_t VekRingBuffer_AvailableToRead(const VekRingBuffer* rb);
size_t VekRingBuffer_AvailableToWrite(const VekRingBuffer* rb);
// Appends up to |n| elements of |source|; returns the count written. Null
// |source| writes nothing.
size_t VekRingBuffer_WriteAudioData(VekRingBuffer* rb, const void* source,
                                    size_t n);
// Takes up to |n| elements into |destination| and zero-fills the rest of its
// |n| elements; returns the count actually read. Null |destination| reads
// nothing.
size_t VekRingBuffer_ReadAudioData(VekRingBuffer* rb, void* destination,
                                   size_t n);
// The primitive read: takes up to |n| elements. With |out| given and the
// elements contiguous inside the buffer, *out points at them there and
// nothing is copied (valid until the next write); otherwise they are copied
// to |destination| (which must hold |n| elements) and *out, if given, is set
// to |destination|. Returns the count taken.
size_t VekRingBuffer_Read(VekRingBuffer* rb, void** out, void* destination,
                          size_t n);
// Moves the read position by |count| elements: forward skips, backward
// re-exposes elements already read (or the zeros of never-written places).
// Clamped to [-free, readable]; returns the count actually moved.
ptrdiff_t VekRingBuffer_MoveReadPointer(VekRingBuffer* rb, ptrdiff_t count);

#endif  // SRC_COMMON_AUDIO_RING_BUFFER_H_
