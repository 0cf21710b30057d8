// VekBandSplitter: splits a 20 ms frame of 16-bit PCM into 16 kHz-wide bands
// of 320 samples and merges processed bands back. 32 kHz frames (640
// samples) give two bands through a fixed-point quadrature-mirror pair of
// all-pass branches; 48 kHz frames (960 samples) give three through a
// cosine-modulated bank of sparse FIR filters in float; 16 kHz frames (320
// samples) pass through as copies.
//
//   VekBandSplitter* splitter = VekBandSplitter_Create(320);
//   int16_t bands[3 * 320];
//   VekBandSplitter_Split(splitter, frame, 960, bands);  // bands[320 b ...]
//   ...                                                   // process bands
//   VekBandSplitter_Merge(splitter, bands, 960, frame);
//
// Band b (0 lowest) sits at bands + 320 b whatever the band length; callers
// reserve 3 x 320 samples. The filter bank is made from the first frame
// length split and remade, with fresh state, whenever the length changes;
// Merge uses the bank of the last Split of the same frame length and writes
// nothing otherwise. Frame lengths other than 1, 2 or 3 band lengths are
// refused (nothing written). Both paths saturate, never wrap.
//
// Threads: one splitter per processing channel, used on its caller's thread.
// Split and Merge allocate only when the frame length changes.
#ifndef SRC_COMMON_BAND_SPLITTER_H_
#define SRC_COMMON_BAND_SPLITTER_H_

#include <stdint.h>

// Stride of the band area between bands, in samples.
constexpr int kVekBandStride = 320;

struct VekBandSplitter;

// |band_length| in (0, 320]; every caller uses 320. Null on a bad length or
// allocation failure.
VekBandSplitter* VekBandSplitter_Create(int band_length);
void VekBandSplitter_Free(VekBandSplitter* splitter);
// Clears the filter states, keeping the bank of the last frame length (no
// allocation), so that the same frames split and merge as after creation.
void VekBandSplitter_Reset(VekBandSplitter* splitter);
void VekBandSplitter_Split(VekBandSplitter* splitter, const int16_t* frame,
                           int frame_length, int16_t* bands);
void VekBandSplitter_Merge(VekBandSplitter* splitter, const int16_t* bands,
                           int frame_length, int16_t* frame);

#endif  // SRC_COMMON_BAND_SPLITTER_H_
