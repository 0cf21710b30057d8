/*
 * A fixed-size FIFO of equal-sized elements that never overwrites unread data: writes that do not
 * fit are cut short, and audio reads that run dry are padded with zeros. Both positions run from 0
 * to capacity inclusive, and wrapped tells whether the writer is one lap ahead of the reader,
 * which separates full from empty when the positions match. Reads go through MoveReadPointer,
 * which alone advances the reader. Nothing locks, and both sides change wrapped, so the caller
 * must serialise calls on one buffer.
 */
#include "src/common/audio_ring_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/vek_log.h"

VekRingBuffer* VekRingBuffer_Create(size_t element_count, size_t element_size) {
  // The division rejects sizes whose byte count would overflow size_t, since later offsets
  // multiply the two.
  if (element_count == 0 || element_size == 0 ||
      element_count > SIZE_MAX / element_size) {
    return nullptr;
  }
  VekRingBuffer* rb =
      static_cast<VekRingBuffer*>(calloc(1, sizeof(VekRingBuffer)));
  if (!rb)
    return nullptr;
  rb->data = static_cast<uint8_t*>(calloc(element_count, element_size));
  if (!rb->data) {
    free(rb);
    return nullptr;
  }
  rb->capacity = element_count;
  rb->element_size = element_size;
  return rb;
}

VekRingBuffer* VekRingBuffer_Free(VekRingBuffer* rb) {
  if (rb) {
    free(rb->data);
    free(rb);
  }
  // Returning null lets a caller free and clear its pointer in one assignment.
  return nullptr;
}

void VekRingBuffer_Clear(VekRingBuffer* rb) {
  if (!rb)
    return;
  rb->read_pos = 0;
  rb->write_pos = 0;
  rb->wrapped = 0;
  rb->underrun = 0;
  rb->overrun = 0;
  // Zeroing matters because the reader can be moved back over this storage, which then reads as
  // silence.
  memset(rb->data, 0, rb->capacity * rb->element_size);
}

size_t VekRingBuffer_AvailableToRead(const VekRingBuffer* rb) {
  if (!rb)
    return 0;
  // With capacity 10, read_pos 8 and write_pos 3 after a wrap, 2 + 3 = 5 elements are readable.
  return rb->wrapped ? rb->capacity - rb->read_pos + rb->write_pos
                     : rb->write_pos - rb->read_pos;
}

size_t VekRingBuffer_AvailableToWrite(const VekRingBuffer* rb) {
  if (!rb)
    return 0;
  return rb->capacity - VekRingBuffer_AvailableToRead(rb);
}

size_t VekRingBuffer_WriteAudioData(VekRingBuffer* rb, const void* source,
                                    size_t n) {
  if (!rb || !source)
    return 0;
  const size_t free_count = VekRingBuffer_AvailableToWrite(rb);
  const int32_t overrun = free_count < n ? 1 : 0;
  // Logs only when the state flips, so a lasting overrun does not flood the log.
  if (overrun != rb->overrun) {
    VEK_LOG(kVekLogDiagnostic, "[addr=%p] ringbuffer: data overrun state %d -> %d",
            static_cast<void*>(rb), rb->overrun, overrun);
    rb->overrun = overrun;
  }

  const size_t count = n < free_count ? n : free_count;
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  const size_t size = rb->element_size;
  size_t first = count;
  // A write that exactly reaches the end leaves write_pos at capacity; the wrap happens on the
  // next write, with an empty first part.
  if (count > rb->capacity - rb->write_pos) {
    first = rb->capacity - rb->write_pos;
    memcpy(rb->data + rb->write_pos * size, bytes, first * size);
    rb->write_pos = 0;
    rb->wrapped = 1;
    bytes += first * size;
    first = count - first;
  }
  memcpy(rb->data + rb->write_pos * size, bytes, first * size);
  rb->write_pos += first;
  return count;
}

size_t VekRingBuffer_Read(VekRingBuffer* rb, void** out, void* destination,
                          size_t n) {
  if (!rb)
    return 0;
  const size_t readable = VekRingBuffer_AvailableToRead(rb);
  const size_t count = n < readable ? n : readable;
  if (count == 0)
    return 0;
  const size_t size = rb->element_size;
  // A reader parked at capacity continues from the start of the storage.
  const size_t start = rb->read_pos >= rb->capacity ? 0 : rb->read_pos;
  const size_t to_end = rb->capacity - start;
  if (count > to_end) {
    // Data split across the end cannot be returned as one pointer, so without a destination
    // nothing is consumed.
    if (!destination)
      return 0;
    uint8_t* dest = static_cast<uint8_t*>(destination);
    memcpy(dest, rb->data + start * size, to_end * size);
    memcpy(dest + to_end * size, rb->data, (count - to_end) * size);
    if (out)
      *out = destination;
  } else if (out) {
    *out = rb->data + start * size;
  } else {
    if (!destination)
      return 0;
    memcpy(destination, rb->data + start * size, count * size);
  }
  // The space is released at once, so a pointer returned through out holds good only until a later
  // write reuses it.
  VekRingBuffer_MoveReadPointer(rb, static_cast<ptrdiff_t>(count));
  return count;
}

size_t VekRingBuffer_ReadAudioData(VekRingBuffer* rb, void* destination,
                                   size_t n) {
  if (!rb || !destination)
    return 0;
  const size_t readable = VekRingBuffer_AvailableToRead(rb);
  const int32_t underrun = readable < n ? 1 : 0;
  if (underrun != rb->underrun) {
    VEK_LOG(kVekLogDiagnostic,
            "[addr=%p] ringbuffer: data underrun state %d -> %d",
            static_cast<void*>(rb), rb->underrun, underrun);
    rb->underrun = underrun;
  }

  const size_t size = rb->element_size;
  uint8_t* dest = static_cast<uint8_t*>(destination);
  void* place = nullptr;
  const size_t count = VekRingBuffer_Read(rb, &place, destination, n);
  if (count == 0) {
    memset(dest, 0, n * size);
    return 0;
  }
  // Contiguous data comes back as a pointer into the buffer and is copied here; split data is
  // already in destination.
  if (place != destination)
    memcpy(dest, place, count * size);
  memset(dest + count * size, 0, (n - count) * size);
  return count;
}

// Moves the reader forward to skip data or, with a negative count, back to read it again. The move
// is limited to the readable and free counts, and the distance actually moved is returned.
ptrdiff_t VekRingBuffer_MoveReadPointer(VekRingBuffer* rb, ptrdiff_t count) {
  if (!rb)
    return 0;
  const ptrdiff_t readable =
      static_cast<ptrdiff_t>(VekRingBuffer_AvailableToRead(rb));
  const ptrdiff_t free_count =
      static_cast<ptrdiff_t>(VekRingBuffer_AvailableToWrite(rb));
  if (count > readable)
    count = readable;
  if (count < -free_count)
    count = -free_count;
  const ptrdiff_t capacity = static_cast<ptrdiff_t>(rb->capacity);
  ptrdiff_t position = static_cast<ptrdiff_t>(rb->read_pos) + count;
  // With capacity 10, moving from 8 by 5 gives 13, so position 3 on the writer's lap. Moving from
  // 2 by -5 gives -3, so position 7, one lap behind.
  if (position > capacity) {
    position -= capacity;
    rb->wrapped = 0;
  } else if (position < 0) {
    position += capacity;
    rb->wrapped = 1;
  }
  rb->read_pos = static_cast<size_t>(position);
  return count;
}
