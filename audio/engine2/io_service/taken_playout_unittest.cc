#include "audio/engine2/io_service/taken_playout.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "gtest/gtest.h"

namespace nuvela {
namespace {

constexpr size_t kChunkSamples = 1920;  // 20 ms, 48 kHz stereo
constexpr size_t kChunkBytes = kChunkSamples * 2;

// Loud enough that two tracks saturate, so that the order of the sum
// matters: sample i of track t.
int16_t Sample(size_t chunk, size_t t, size_t i) {
  const int32_t v = static_cast<int32_t>((i * 37 + t * 11000 + chunk * 501) %
                                         40000) -
                    20000;
  return static_cast<int16_t>(t == 1 ? -v : v);
}

// The road's output written from its definition: the shares added one by
// one with saturation, then the Q16 gain, truncated toward minus infinity.
std::vector<int16_t> Road(size_t chunk,
                          const std::vector<size_t>& tracks,
                          int32_t gain_q16) {
  std::vector<int16_t> out(kChunkSamples, 0);
  for (size_t t : tracks) {
    for (size_t i = 0; i < kChunkSamples; ++i) {
      const int32_t sum = out[i] + Sample(chunk, t, i);
      out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
    }
  }
  for (int16_t& s : out) {
    const int64_t scaled = (int64_t{gain_q16} * s) >> 16;
    s = static_cast<int16_t>(std::clamp<int64_t>(scaled, -32768, 32767));
  }
  return out;
}

// Each track taken out of kept chunks leaves every other track's samples
// as the road makes them without it, wherever the device stands in the
// chunks, at any gain up to unity, whatever the order and saturation; a
// chunk the road reshaped (an effect changed one sample) is silenced
// instead, and a chunk without the track is left alone.
TEST(TakenPlayoutTest, ATrackTakenOutLeavesTheOthersAsMadeWithoutIt) {
  struct Case {
    size_t tracks;
    size_t removed;   // index of the track taken out
    size_t handed;    // samples handed of the first chunk
    int32_t gain;     // Q16
    bool reshaped;    // the first chunk's output is not its shares' sum
    bool in_second;   // the removed track gave to the second chunk only
  };
  const Case cases[] = {
      {1, 0, 0, 65536, false, false},   {2, 0, 0, 65536, false, false},
      {2, 1, 960, 65536, false, false}, {3, 1, 1918, 65536, false, false},
      {3, 2, 960, 32768, false, false}, {3, 0, 0, 0, false, false},
      {2, 0, 960, 65536, true, false},  {3, 2, 960, 65536, false, true},
      {2, 1, 1918, 40000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.tracks << " tracks, removed " << c.removed << ", handed "
                 << c.handed << ", gain " << c.gain
                 << (c.reshaped ? ", reshaped" : "")
                 << (c.in_second ? ", in the second chunk only" : ""));
    std::vector<std::shared_ptr<AudioTrackReader>> tracks;
    for (size_t t = 0; t < c.tracks; ++t)
      tracks.push_back(std::make_shared<test::FakeAudioTrack>(kExternalPlayout, "id"));
    TakenPlayout taken;
    std::vector<int16_t> kept;
    std::vector<std::vector<size_t>> givers(2);
    for (size_t chunk = 0; chunk < 2; ++chunk) {
      for (size_t t = 0; t < c.tracks; ++t) {
        if (!(c.in_second && chunk == 0 && t == c.removed))
          givers[chunk].push_back(t);
      }
      taken.BeginChunk(kChunkBytes);
      for (size_t t : givers[chunk]) {
        std::vector<int16_t> share(kChunkSamples);
        for (size_t i = 0; i < kChunkSamples; ++i)
          share[i] = Sample(chunk, t, i);
        taken.OnShare(tracks[t], share.data(), kChunkBytes);
      }
      std::vector<int16_t> made = Road(chunk, givers[chunk], c.gain);
      if (chunk == 0 && c.reshaped)
        made[kChunkSamples - 1] ^= 1;
      taken.EndChunk(made.data(), c.gain, {});
      kept.insert(kept.end(), made.begin(), made.end());
    }
    taken.Hand(c.handed * 2);
    kept.erase(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(c.handed));
    ASSERT_EQ(kept.size() * 2, taken.kept_bytes());

    // A track that gave nothing changes nothing.
    const std::vector<int16_t> before = kept;
    auto stranger = std::make_shared<test::FakeAudioTrack>(kExternalPlayout, "id");
    EXPECT_FALSE(taken.Remove({stranger}, kept.data(), kept.size() * 2));
    EXPECT_EQ(before, kept);

    EXPECT_TRUE(
        taken.Remove({tracks[c.removed]}, kept.data(), kept.size() * 2));
    for (size_t chunk = 0; chunk < 2; ++chunk) {
      std::vector<size_t> others;
      for (size_t t : givers[chunk]) {
        if (t != c.removed)
          others.push_back(t);
      }
      std::vector<int16_t> expected;
      const bool held = std::find(givers[chunk].begin(), givers[chunk].end(),
                                  c.removed) != givers[chunk].end();
      if (chunk == 0 && c.reshaped && held)
        expected.assign(kChunkSamples, 0);
      else if (held)
        expected = Road(chunk, others, c.gain);
      else
        expected = Road(chunk, givers[chunk], c.gain);
      if (chunk == 0 && c.reshaped && !held)
        expected[kChunkSamples - 1] ^= 1;
      const size_t from = chunk == 0 ? 0 : kChunkSamples - c.handed;
      const size_t skip = chunk == 0 ? c.handed : 0;
      for (size_t i = skip; i < kChunkSamples; ++i) {
        ASSERT_EQ(expected[i], kept[from + i - skip])
            << "chunk " << chunk << ", sample " << i;
      }
    }
    EXPECT_EQ(c.tracks > 1 || c.in_second, taken.HoldsShares());
    // Taken out once, it is not there to take out again.
    EXPECT_FALSE(
        taken.Remove({tracks[c.removed]}, kept.data(), kept.size() * 2));
  }
}

// How the road turns a chunk mono, written from the converter's documented
// arithmetic: stereo frames become (L + R) / 2, or (L - R) / 2 for
// anti-phase channels, three or more channels their mean, each truncated
// toward zero and written into every channel; a trailing part frame stays.
enum MonoRule { kNoMono, kSum, kDifference };
void ReferenceMono(int channels, MonoRule rule, std::vector<int16_t>* pcm) {
  if (rule == kNoMono)
    return;
  const size_t n = static_cast<size_t>(channels);
  for (size_t f = 0; f + n <= pcm->size(); f += n) {
    double value;
    if (channels == 2) {
      value = rule == kSum
                  ? (static_cast<double>((*pcm)[f]) + (*pcm)[f + 1]) / 2
                  : (static_cast<double>((*pcm)[f]) - (*pcm)[f + 1]) / 2;
    } else {
      double sum = 0;
      for (size_t c = 0; c < n; ++c)
        sum += (*pcm)[f + c];
      value = sum / channels;
    }
    for (size_t c = 0; c < n; ++c)
      (*pcm)[f + c] = static_cast<int16_t>(std::trunc(value));
  }
}

// A chunk the road turned mono is remade without a track as the road makes
// it without that track: the others' shares summed with saturation, at the
// gain, then gone mono by the rule that made it, for stereo (either rule)
// and three channels, at unity and below, wherever the device stands in
// the kept chunks, including a chunk whose samples end in a part frame.
// One the road changed after the conversion (a sample of its own) is
// silenced whole, as is one claimed mono that is not.
TEST(TakenPlayoutTest, AMonoChunkIsRemadeByTheConvertersArithmetic) {
  struct Case {
    int channels;
    MonoRule rule;   // what the road did
    int32_t gain;    // Q16
    size_t handed;   // samples of the first chunk handed
    size_t samples;  // per chunk
    bool reshaped;   // a sample changed after the conversion
    bool claimed;    // the road says it went mono though it did not
  };
  const Case cases[] = {
      {2, kSum, 65536, 0, kChunkSamples, false, false},
      {2, kSum, 65536, 960, kChunkSamples, false, false},
      {2, kSum, 40000, 1918, kChunkSamples, false, false},
      {2, kDifference, 65536, 960, kChunkSamples, false, false},
      {2, kDifference, 21845, 2, kChunkSamples, false, false},
      {3, kSum, 65536, 0, 1440, false, false},
      {3, kSum, 50000, 720, 1441, false, false},
      {2, kSum, 65536, 960, kChunkSamples, true, false},
      {2, kNoMono, 65536, 960, kChunkSamples, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.channels << " channels, rule " << c.rule << ", gain "
                 << c.gain << ", handed " << c.handed << " of " << c.samples
                 << (c.reshaped ? ", reshaped" : "")
                 << (c.claimed ? ", claimed mono" : ""));
    constexpr size_t kTracks = 3;
    constexpr size_t kRemoved = 1;
    std::vector<std::shared_ptr<AudioTrackReader>> tracks;
    for (size_t t = 0; t < kTracks; ++t)
      tracks.push_back(std::make_shared<test::FakeAudioTrack>(kExternalPlayout, "id"));
    auto road = [&](size_t chunk, bool without) {
      std::vector<int16_t> out(c.samples, 0);
      for (size_t t = 0; t < kTracks; ++t) {
        if (without && t == kRemoved)
          continue;
        for (size_t i = 0; i < c.samples; ++i) {
          const int32_t sum = out[i] + Sample(chunk, t, i);
          out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
        }
      }
      for (int16_t& s : out) {
        const int64_t scaled = (int64_t{c.gain} * s) >> 16;
        s = static_cast<int16_t>(std::clamp<int64_t>(scaled, -32768, 32767));
      }
      ReferenceMono(c.channels, c.rule, &out);
      return out;
    };
    TakenPlayout taken;
    std::vector<int16_t> kept;
    for (size_t chunk = 0; chunk < 2; ++chunk) {
      taken.BeginChunk(c.samples * 2);
      for (size_t t = 0; t < kTracks; ++t) {
        std::vector<int16_t> share(c.samples);
        for (size_t i = 0; i < c.samples; ++i)
          share[i] = Sample(chunk, t, i);
        taken.OnShare(tracks[t], share.data(), c.samples * 2);
      }
      std::vector<int16_t> made = road(chunk, false);
      if (chunk == 0 && c.reshaped)
        made[c.samples / 2] ^= 1;
      TakenPlayout::Mono mono;
      if (c.rule != kNoMono || c.claimed)
        mono = {c.channels, c.rule == kDifference};
      taken.EndChunk(made.data(), c.gain, mono);
      kept.insert(kept.end(), made.begin(), made.end());
    }
    taken.Hand(c.handed * 2);
    kept.erase(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(c.handed));
    ASSERT_EQ(kept.size() * 2, taken.kept_bytes());
    EXPECT_TRUE(taken.Remove({tracks[kRemoved]}, kept.data(), kept.size() * 2));
    std::vector<int16_t> expected;
    for (size_t chunk = 0; chunk < 2; ++chunk) {
      std::vector<int16_t> without = road(chunk, true);
      if (chunk == 0 && c.reshaped)
        without.assign(c.samples, 0);
      expected.insert(expected.end(), without.begin(), without.end());
    }
    expected.erase(expected.begin(),
                   expected.begin() + static_cast<ptrdiff_t>(c.handed));
    if (c.claimed) {
      // Claimed mono, the stereo chunks match no remaking: both go.
      expected.assign(expected.size(), 0);
    }
    ASSERT_EQ(expected.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
      ASSERT_EQ(expected[i], kept[i]) << "kept sample " << i;
  }
}

// Handed chunks leave; a chunk handed in part keeps its rest; Clear keeps
// nothing, and kept bytes no chunk covers are silenced by a removal.
TEST(TakenPlayoutTest, HandingAndClearingFollowTheBytes) {
  auto track = std::make_shared<test::FakeAudioTrack>(kExternalPlayout, "id");
  TakenPlayout taken;
  std::vector<int16_t> share(kChunkSamples, 1000);
  for (int chunk = 0; chunk < 3; ++chunk) {
    taken.BeginChunk(kChunkBytes);
    taken.OnShare(track, share.data(), kChunkBytes);
    taken.EndChunk(share.data(), 65536, {});
  }
  EXPECT_EQ(3 * kChunkBytes, taken.kept_bytes());
  taken.Hand(kChunkBytes + 100);
  EXPECT_EQ(2 * kChunkBytes - 100, taken.kept_bytes());
  taken.Hand(2 * kChunkBytes - 100);
  EXPECT_EQ(0u, taken.kept_bytes());
  EXPECT_FALSE(taken.HoldsShares());

  taken.BeginChunk(kChunkBytes);
  taken.OnShare(track, share.data(), kChunkBytes);
  taken.EndChunk(share.data(), 65536, {});
  taken.Clear();
  EXPECT_EQ(0u, taken.kept_bytes());
  std::vector<int16_t> kept(kChunkSamples, 1000);
  EXPECT_FALSE(taken.Remove({track}, kept.data(), kChunkBytes));
  EXPECT_EQ(std::vector<int16_t>(kChunkSamples, 0), kept);
}

}  // namespace
}  // namespace nuvela
