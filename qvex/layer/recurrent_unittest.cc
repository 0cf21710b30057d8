// RNN, LSTM and GRU against textbook references in double, streaming in
// chunks, the int8 GRU weights, and what a model file or a graph can hand
// them wrongly.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/gru.h"
#include "qvex/layer/lstm.h"
#include "qvex/layer/recurrent_testing.h"
#include "qvex/layer/rnn.h"
#include "qvex/layer_registry.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using namespace recurrent_testing;  // NOLINT

// Single-precision sums of at most ~30 terms of magnitude < 2 and the
// library's expf/tanhf: a few ulp per step, compounded over <= 8 steps.
constexpr double kTolerance = 2e-5;

// The size check comes first because the loop indexes |want| by the length of |got|. The margin
// grows with the expected value: 2e-5 around 0, 8e-5 around 3. A fatal assertion here only returns
// from this helper, so the calling test carries on with its next check.
void ExpectNear(const std::vector<float>& got, const std::vector<double>& want,
                const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], kTolerance * (1 + fabs(want[i]))) << what << " [" << i << "]";
}

// Twelve shapes per direction mode, 36 in all. The sizes where H equals N leave the LSTM without a
// projection blob, so the two shapes with N different from H are what exercise that blob.
std::vector<Shape> GenericShapes() {
  std::vector<Shape> shapes;
  for (int mode = 0; mode < 3; mode++) {
    for (Kind k : {kRNN, kLSTM, kGRU}) {
      shapes.push_back({k, 1, 1, 1, mode});
      shapes.push_back({k, 5, 5, 3, mode});
      shapes.push_back({k, 9, 9, 8, mode});
    }
    shapes.push_back({kLSTM, 3, 6, 4, mode});  // projection to fewer values
    shapes.push_back({kLSTM, 7, 2, 5, mode});  // projection to more values
    Shape q{kGRU, 6, 6, 5, mode};
    q.int8 = true;
    shapes.push_back(q);
  }
  return shapes;
}

std::string Name(const Shape& s) {
  return std::string(TypeName(s.kind)) + " N=" + std::to_string(s.N) +
         " H=" + std::to_string(s.H) + " I=" + std::to_string(s.I) +
         " mode=" + std::to_string(s.mode) + (s.int8 ? " int8" : "");
}

TEST(RecurrentTest, GenericLayersFollowTheEquations) {
  for (const Shape& s : GenericShapes()) {
    // The shape goes into the trace because the assertions below print only a blob name and an
    // index.
    SCOPED_TRACE(Name(s));
    const Weights w = MakeWeights(s, 11);
    LoadedLayer layer = Build(s, WeightImage(s, w), false);
    ASSERT_TRUE(layer);
    // One step checks a run in which no output feeds back within the call; the longer runs bring
    // the recurrent weights in from the second step on.
    for (int T : {1, 2, 5}) {
      SCOPED_TRACE(T);
      // The seed depends on T, so the sequences of different lengths are separate draws and not
      // prefixes of one another.
      const std::vector<float> x = Seq(T * s.I, 100 + T);
      const Tensor in = ToTensor(x, s.I, T);
      const Option opt;

      // Single blob: every direction from zeros.
      Tensor out;
      ASSERT_EQ(layer->forward(in, out, opt), 0);
      ASSERT_EQ(out.dims, 2);
      // The two directions of mode 2 sit side by side in each row, the forward one first. With N =
      // 5 a row holds 10 values, and values 5 to 9 belong to the reverse direction.
      ASSERT_EQ(out.w, s.N * s.D());
      ASSERT_EQ(out.h, T);
      ExpectNear(FromTensor(out), Reference(s, w, x, T).out, "single blob");

      // Blob vectors with states in and out.
      const int S = s.kind == kLSTM ? 3 : 2;
      const std::vector<float> h0 = Seq(s.N * s.D(), 7, 0.8f);
      // Drawn for every kind but handed over only for the LSTM. The other kinds take just the
      // hidden state, and the reference gets an empty vector for them.
      const std::vector<float> c0 = Seq(s.units() * s.D(), 8, 0.8f);
      std::vector<Tensor> bottoms = {in, ToTensor(h0, s.N, s.D())};
      if (S == 3)
        bottoms.push_back(ToTensor(c0, s.units(), s.D()));
      // Copied before the call, so that a layer updating the hidden state inside the caller's blob
      // is caught by the comparison after it.
      const std::vector<float> h0_copy = FromTensor(bottoms[1]);
      std::vector<Tensor> tops(S);
      ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
      // The initial states carry one row per direction, so in mode 2 the reverse direction starts
      // from row 1 of |h0| at the last time step.
      const RefResult ref = Reference(s, w, x, T, h0, S == 3 ? c0 : std::vector<float>());
      ExpectNear(FromTensor(tops[0]), ref.out, "blob vectors");
      ASSERT_EQ(tops[1].dims, 2);
      ASSERT_EQ(tops[1].w, s.N);
      ASSERT_EQ(tops[1].h, s.D());
      ExpectNear(FromTensor(tops[1]), ref.hidden, "hidden state");
      if (S == 3) {
        ASSERT_EQ(tops[2].w, s.units());
        ASSERT_EQ(tops[2].h, s.D());
        ExpectNear(FromTensor(tops[2]), ref.cell, "cell state");
      }
      EXPECT_EQ(FromTensor(bottoms[1]), h0_copy) << "the caller's state is left alone";

      // One input, all outputs: the states of a run from zeros, 2-D for D = 1.
      std::vector<Tensor> only_in = {in};
      std::vector<Tensor> tops2(S);
      // The number of tops asks for the final states, while the single bottom supplies none. This
      // combination is how the first chunk of a stream is run.
      ASSERT_EQ(layer->forward(only_in, tops2, opt), 0);
      const RefResult zero = Reference(s, w, x, T);
      // Even with one direction the state must be 2-D with one row, since it has the same form as
      // the state blobs passed in.
      ASSERT_EQ(tops2[1].dims, 2);
      ExpectNear(FromTensor(tops2[1]), zero.hidden, "state from zeros");
    }
  }
}

// In mode 1 output row t belongs to input row t: the same as mode 0 over the
// reversed rows, written back in the input's order.
TEST(RecurrentTest, ReverseModeKeepsRowsAligned) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    SCOPED_TRACE(TypeName(k));
    const int T = 5, I = 3, N = 4;
    Shape fwd{k, N, N, I, 0}, rev{k, N, N, I, 1};
    const Weights w = MakeWeights(fwd, 5);
    LoadedLayer lf = Build(fwd, WeightImage(fwd, w), false);
    // Modes 0 and 1 both have one direction, so their blobs have equal sizes and the weights made
    // for |fwd| also fit |rev|.
    LoadedLayer lr = Build(rev, WeightImage(rev, w), false);
    const std::vector<float> x = Seq(T * I, 9);
    std::vector<float> xr(x.size());
    // Row 0 of |xr| is row 4 of |x|, so the forward layer meets the rows in the order in which the
    // reverse layer walks them.
    for (int t = 0; t < T; t++)
      memcpy(&xr[t * I], &x[(T - 1 - t) * I], I * 4);
    Tensor of, orv;
    ASSERT_EQ(lf->forward(ToTensor(xr, I, T), of, Option()), 0);
    ASSERT_EQ(lr->forward(ToTensor(x, I, T), orv, Option()), 0);
    // Both layers do the same arithmetic in the same order, so the comparison is exact. Row 0 of
    // the reverse output is its last step and must equal row 4 of the forward output.
    for (int t = 0; t < T; t++)
      for (int j = 0; j < N; j++)
        EXPECT_EQ(orv.ptr<float>()[t * N + j], of.ptr<float>()[(T - 1 - t) * N + j]);
  }
}

// A stream fed in chunks with the returned state fed back gives what one
// call over it gives, bit for bit.
void ExpectStreamingMatches(const Shape& s, bool optimised, const Option& opt) {
  // Takes a shape with one forward direction: a reverse pass starts at the end of the sequence,
  // which a chunk does not contain, so its results could not match.
  const Weights w = MakeWeights(s, 21);
  LoadedLayer layer = Build(s, WeightImage(s, w), optimised);
  ASSERT_TRUE(layer);
  // Build stops after loading the weights, so the pipeline step has to be run here before the
  // first forward call.
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  const int T = 15, S = s.kind == kLSTM ? 3 : 2;
  const std::vector<float> x = Seq(T * s.I, 33);
  std::vector<Tensor> whole_in = {ToTensor(x, s.I, T)};
  std::vector<Tensor> whole(S);
  ASSERT_EQ(layer->forward(whole_in, whole, opt), 0);
  // Fifteen rows split into 15 chunks of 1, 5 chunks of 3, or 7 + 7 + 1, so the last case also
  // ends on a shorter chunk.
  for (int chunk : {1, 3, 7}) {
    SCOPED_TRACE(chunk);
    std::vector<Tensor> state;
    std::vector<float> joined;
    for (int t0 = 0; t0 < T; t0 += chunk) {
      const int n = std::min(chunk, T - t0);
      std::vector<float> part(x.begin() + t0 * s.I, x.begin() + (t0 + n) * s.I);
      std::vector<Tensor> bottoms = {ToTensor(part, s.I, n)};
      // |state| is empty on the first pass, which leaves the sequence as the only bottom and
      // starts the layer from zeros, as in the single call above.
      bottoms.insert(bottoms.end(), state.begin(), state.end());
      std::vector<Tensor> tops(S);
      ASSERT_EQ(layer->forward(bottoms, tops, opt), 0);
      const std::vector<float> o = FromTensor(tops[0]);
      joined.insert(joined.end(), o.begin(), o.end());
      // The tops after the first are the final states, in the order in which the next call expects
      // them behind the sequence: hidden, then cell for the LSTM.
      state.assign(tops.begin() + 1, tops.end());
    }
    EXPECT_EQ(joined, FromTensor(whole[0]));
    // |state| lacks the sequence output, so its entry k - 1 belongs to top k of the single call.
    for (int k = 1; k < S; k++)
      EXPECT_EQ(FromTensor(state[k - 1]), FromTensor(whole[k]));
  }
}

TEST(RecurrentTest, ChunkedStreamEqualsOneCall) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    for (bool optimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << TypeName(k) << (optimised ? " optimised" : ""));
      const LayerRegistryEntry& e = layer_registry()[layer_to_index(TypeName(k))];
      // A type without an optimised class has a null creator, which Build would call, so the
      // combination is skipped before that.
      if (optimised && !e.optimised_creator)
        continue;
      Option opt;
      // ToTensor and FromTensor handle 4-byte floats, so both half-precision storage forms are
      // switched off.
      opt.use_fp16_storage = false;
      opt.use_bf16_storage = false;
      ExpectStreamingMatches({k, 6, 6, 5, 0}, optimised, opt);
      // For the LSTM this projects 5 cells to 3 outputs, which makes the fed-back hidden state
      // narrower than the cell state. RNN and GRU ignore H and simply run with N = 3.
      ExpectStreamingMatches({k, 3, 5, 2, 0}, optimised, opt);
    }
  }
}

TEST(RecurrentTest, RegisteredUnderTheirIndexes) {
  const struct {
    const char* name;
    int index;
  } cases[] = {{"RNN", 38}, {"LSTM", 39}, {"GRU", 78}};
  // The indexes are written out as numbers on purpose: looking them up by name on both sides would
  // let a shifted registry pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_to_index(c.name), c.index);
    const LayerRegistryEntry& e = layer_registry()[c.index];
    ASSERT_TRUE(e.creator);
    std::unique_ptr<Layer> l(e.creator(nullptr));
    // The layers can take and return states as further blobs, so they must not be limited to the
    // form with one input and one output.
    EXPECT_FALSE(l->one_blob_only);
    EXPECT_FALSE(l->support_inplace);
  }
  // The casts confirm that each slot creates the class of its name or one derived from it, which
  // the flags above cannot tell apart.
  std::unique_ptr<Layer> rnn(layer_registry()[38].creator(nullptr));
  EXPECT_TRUE(dynamic_cast<RNN*>(rnn.get()));
  std::unique_ptr<Layer> lstm(layer_registry()[39].creator(nullptr));
  EXPECT_TRUE(dynamic_cast<LSTM*>(lstm.get()));
  std::unique_ptr<Layer> gru(layer_registry()[78].creator(nullptr));
  EXPECT_TRUE(dynamic_cast<GRU*>(gru.get()));
}

TEST(RecurrentTest, DerivedSizesTruncate) {
  LSTM lstm;
  ParamDict pd;
  pd.set_int(0, 3);
  // 63 weights over 4 gates x 3 cells give 5.25, which must come out as an input width of 5. No
  // cell size is set, so it has to fall back to the 3 outputs.
  pd.set_int(1, 4 * 3 * 5 + 3);
  ASSERT_EQ(lstm.load_param(pd), 0);
  EXPECT_EQ(lstm.cell_size, 3);
  EXPECT_EQ(lstm.input_size(), 5);
  GRU gru;
  // 95 weights over 3 gates x 3 outputs x 2 directions give about 5.28, again 5. The direction
  // mode has to be part of the divisor, or the width would be 10.
  pd.set_int(1, 3 * 3 * 5 * 2 + 5);
  pd.set_int(2, 2);
  ASSERT_EQ(gru.load_param(pd), 0);
  EXPECT_EQ(gru.input_size(), 5);
  RNN rnn;
  // The weight count left in |pd| is not zero, so zero outputs must yield width 0 and not a
  // division by zero.
  pd.set_int(0, 0);
  ASSERT_EQ(rnn.load_param(pd), 0);
  EXPECT_EQ(rnn.input_size(), 0);
}

// Refuses every allocation.
class RefusingAllocator : public Allocator {
 public:
  void* fast_malloc(size_t) override { return nullptr; }
  // Nothing to release, since fast_malloc never hands out memory.
  void fast_free(void*) override {}
};

TEST(RecurrentTest, BadParametersAndInputsAreRefused) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    for (bool optimised : {false, true}) {
      const LayerRegistryEntry& e = layer_registry()[layer_to_index(TypeName(k))];
      if (optimised && !e.optimised_creator)
        continue;
      SCOPED_TRACE(::testing::Message() << TypeName(k) << (optimised ? " optimised" : ""));
      for (int mode : {-1, 3, 7}) {
        std::unique_ptr<Layer> l((optimised ? e.optimised_creator : e.creator)(nullptr));
        ParamDict pd;
        // Params writes a valid mode first; the next line overwrites it, so the mode is the only
        // thing wrong with this set.
        Params({k, 4, 4, 3, 0}, pd);
        pd.set_int(2, mode);
        EXPECT_EQ(l->load_param(pd), -1) << mode;
      }
      const Shape s{k, 4, 4, 3, 2};
      const Weights w = MakeWeights(s, 3);
      LoadedLayer layer = Build(s, WeightImage(s, w), optimised);
      ASSERT_TRUE(layer);
      Option opt;
      opt.use_fp16_storage = false;
      opt.use_bf16_storage = false;
      ASSERT_EQ(layer->create_pipeline(opt), 0);
      const int S = k == kLSTM ? 3 : 2;
      Tensor out;
      // Input rows of the wrong width.
      EXPECT_EQ(layer->forward(ToTensor(Seq(8, 1), 4, 2), out, opt), -1);
      EXPECT_EQ(layer->forward(ToTensor(Seq(4, 1), 2, 2), out, opt), -1);
      // No step: nothing to allocate.
      Tensor empty_seq;
      // The width of 3 is the right one, so the -100 comes from the missing rows and not from the
      // width check, which gives -1.
      empty_seq.create_2d(3, 0, 4u, nullptr);
      EXPECT_EQ(layer->forward(empty_seq, out, opt), -100);
      // States of too few rows or values.
      const struct {
        // With 4 outputs in 2 directions a valid state is 4 wide and 2 high. Each entry breaks
        // exactly one of the four numbers.
        int hw, hh, cw, ch;
      } states[] = {{4, 1, 4, 2}, {3, 2, 4, 2}, {4, 2, 3, 2}, {4, 2, 4, 1}};
      for (const auto& st : states) {
        // Without a cell state the last two entries would be valid input, so RNN and GRU skip them
        // and run only the two with a bad hidden state.
        if (S == 2 && (st.cw != 4 || st.ch != 2))
          continue;
        std::vector<Tensor> bottoms = {ToTensor(Seq(6, 2), 3, 2),
                                       ToTensor(Seq(st.hw * st.hh, 3), st.hw, st.hh)};
        if (S == 3)
          bottoms.push_back(ToTensor(Seq(st.cw * st.ch, 4), st.cw, st.ch));
        std::vector<Tensor> tops(S);
        EXPECT_EQ(layer->forward(bottoms, tops, opt), -1)
            << st.hw << "x" << st.hh << " " << st.cw << "x" << st.ch;
      }
      // Allocations that fail.
      RefusingAllocator failing;
      Option bad = opt;
      bad.blob_allocator = &failing;
      EXPECT_EQ(layer->forward(ToTensor(Seq(6, 2), 3, 2), out, bad), -100);
      // Starting again from |opt| restores the blob allocator, so this call fails through the
      // workspace allocator alone.
      bad = opt;
      bad.workspace_allocator = &failing;
      EXPECT_EQ(layer->forward(ToTensor(Seq(6, 2), 3, 2), out, bad), -100);
      // Both states have the right shape here, so only the failed allocation can make the call
      // return -100.
      std::vector<Tensor> bottoms = {ToTensor(Seq(6, 2), 3, 2), ToTensor(Seq(8, 3), 4, 2)};
      if (S == 3)
        bottoms.push_back(ToTensor(Seq(8, 4), 4, 2));
      std::vector<Tensor> tops(S);
      bad = opt;
      bad.blob_allocator = &failing;
      EXPECT_EQ(layer->forward(bottoms, tops, bad), -100);
    }
  }
}

TEST(RecurrentTest, WeightFilesOfTheWrongShapeOrEncoding) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    SCOPED_TRACE(TypeName(k));
    const Shape s{k, 4, 4, 3, 0};
    const Weights w = MakeWeights(s, 3);
    const std::string image = WeightImage(s, w);
    int ret = 0;
    // Cut short: the last blob cannot be read.
    EXPECT_FALSE(Build(s, image.substr(0, image.size() - 8), false, &ret));
    EXPECT_EQ(ret, -100);
    // Zero outputs: nothing to load.
    Shape zero = s;
    // The declared weight count becomes 0 as well, although the image still holds the blobs of the
    // full shape.
    zero.N = zero.H = 0;
    EXPECT_FALSE(Build(zero, image, false, &ret));
    EXPECT_EQ(ret, -100);
    // An 8-bit blob where single precision is needed.
    testing::WeightWriter ww;
    ww.AddInt8(std::vector<int8_t>(w.wx.size(), 1));
    // Skips the 4-byte tag and the floats of the first blob: 4 + 12 x 4 = 52 bytes for the RNN.
    // What remains starts at the bias, so the encoding of the first blob is the only change.
    const std::string rest = image.substr(4 + w.wx.size() * 4);
    EXPECT_FALSE(Build(s, ww.Bytes() + rest, false, &ret));
    EXPECT_EQ(ret, -1);
  }
}

TEST(RecurrentTest, Int8GruWeightsMultiplyByTheRoundedReciprocal) {
  // (q, s) where (1/s) x q and q / s differ in the last bit.
  const struct {
    int8_t q;
    float s;
  } cases[] = {{5, 3.f}, {-9, 5.f}, {3, 7.f}, {17, 9.f}, {-9, 10.f}, {33, 17.f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.q) << " / " << c.s);
    const float reciprocal_first = (1.f / c.s) * static_cast<float>(c.q);
    // Guards the table: if both orders rounded alike, the checks below could not tell which one
    // the layer uses.
    ASSERT_NE(reciprocal_first, static_cast<float>(c.q) / c.s) << "not a telling case";
    Shape s{kGRU, 1, 1, 1, 0};
    s.int8 = true;
    Weights w = MakeWeights(s, 1);
    // One output and one input leave one weight per gate, so each blob has three values and each
    // value has its own scale.
    w.qx.assign(3, c.q);
    w.qh.assign(3, c.q);
    w.sx.assign(3, c.s);
    // Recurrent scales twice the input scales make a mix-up of the two scale blobs visible.
    w.sh.assign(3, 2 * c.s);
    LoadedLayer layer = Build(s, WeightImage(s, w), false);
    ASSERT_TRUE(layer);
    const GRU* gru = static_cast<const GRU*>(layer.get());
    // Four bytes per element show that the weights are expanded to floats while loading.
    ASSERT_EQ(gru->input_weights.elemsize, 4u);
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(gru->input_weights.ptr<float>()[j], reciprocal_first);
      EXPECT_EQ(gru->recurrent_weights.ptr<float>()[j],
                (1.f / (2 * c.s)) * static_cast<float>(c.q));
    }
  }
}

TEST(RecurrentTest, Int8GruScalesAndTags) {
  Shape s{kGRU, 2, 2, 3, 0};
  s.int8 = true;
  Weights w = MakeWeights(s, 4);
  // A zero scale zeroes its row instead of giving infinities.
  w.sx[1] = 0.f;
  w.sh[4] = 0.f;
  LoadedLayer layer = Build(s, WeightImage(s, w), false);
  ASSERT_TRUE(layer);
  const GRU* gru = static_cast<const GRU*>(layer.get());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(gru->input_weights.ptr<float>()[3 + i], 0.f);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(gru->recurrent_weights.ptr<float>()[8 + i], 0.f);
  Tensor out;
  ASSERT_EQ(layer->forward(ToTensor(Seq(6, 5), 3, 2), out, Option()), 0);
  for (int i = 0; i < 4; i++)
    EXPECT_TRUE(isfinite(out.ptr<float>()[i]));

  int ret = 0;
  // No scale blobs at all.
  testing::WeightWriter no_scales;
  no_scales.AddInt8(w.qx);
  no_scales.AddFloat32(w.bias);
  no_scales.AddInt8(w.qh);
  // The image ends where the scales should begin, so this is a failed read (-100), whereas the
  // wrong encodings below give -1.
  EXPECT_FALSE(Build(s, no_scales.Bytes(), false, &ret));
  EXPECT_EQ(ret, -100);
  // int8 set, blobs in single precision.
  testing::WeightWriter floats;
  floats.AddFloat32(w.wx);
  floats.AddFloat32(w.bias);
  floats.AddFloat32(w.wh);
  floats.AddRaw(w.sx);
  floats.AddRaw(w.sh);
  EXPECT_FALSE(Build(s, floats.Bytes(), false, &ret));
  EXPECT_EQ(ret, -1);
  // int8 blobs without the parameter.
  Shape plain = s;
  plain.int8 = false;
  EXPECT_FALSE(Build(plain, WeightImage(s, w), false, &ret));
  EXPECT_EQ(ret, -1);
}

// Written nets: the sequence and, when given, the states go in through Input
// layers, the output and the final states come out through the extractor.
TEST(RecurrentTest, NetsRunThroughTheExtractor) {
  for (Kind k : {kRNN, kLSTM, kGRU}) {
    for (int mode : {0, 2}) {
      for (bool with_states : {false, true}) {
        SCOPED_TRACE(::testing::Message() << TypeName(k) << " mode " << mode
                                          << (with_states ? " states" : ""));
        // The LSTM gets 6 cells for 5 outputs, so its image also carries the projection blob
        // through the net's loader.
        const Shape s{k, 5, k == kLSTM ? 6 : 5, 3, mode};
        const Weights w = MakeWeights(s, 41);
        const std::string image = WeightImage(s, w);
        const int S = k == kLSTM ? 3 : 2;
        const char* state_names[] = {"h0", "c0"};
        const char* out_names[] = {"out", "h1", "c1"};
        testing::ParamWriter pw;
        pw.AddLayer("Input", "in", {}, {"x"});
        std::vector<std::string> bottoms = {"x"}, tops = {"out"};
        // The final states are always named as tops, but the state inputs are added only on
        // request. Their Input layers are written before the recurrent layer that consumes their
        // blobs.
        for (int j = 1; j < S; j++) {
          if (with_states) {
            pw.AddLayer("Input", state_names[j - 1], {}, {state_names[j - 1]});
            bottoms.push_back(state_names[j - 1]);
          }
          tops.push_back(out_names[j]);
        }
        // The same keys as in Params, as text. An LSTM in mode 2 declares 2 x 4 x 6 x 3 = 144
        // input weights.
        std::string params = "0=" + std::to_string(s.N) + " 1=" +
                             std::to_string(s.D() * s.gates() * s.units() * s.I) +
                             " 2=" + std::to_string(mode);
        if (k == kLSTM)
          params += " 3=" + std::to_string(s.H);
        pw.AddLayer(TypeName(k), "rec", bottoms, tops, params);
        Net net;
        net.opt.use_packing_layout = false;
        net.opt.use_fp16_storage = false;
        // Held in a local because the reader works from a pointer into the string, which a
        // temporary would not outlive.
        const std::string text = pw.Text();
        const unsigned char* tc = reinterpret_cast<const unsigned char*>(text.data());
        DataReaderFromMemory dr(tc, text.size());
        ASSERT_EQ(net.load_param(dr), 0);
        // |image| is declared before |net| and so outlives it, which matters because
        // single-precision weights may be read in place.
        const unsigned char* wc = reinterpret_cast<const unsigned char*>(image.data());
        DataReaderFromMemory wr(wc, image.size());
        ASSERT_EQ(net.load_model(wr), 0);
        const int T = 4;
        const std::vector<float> x = Seq(T * s.I, 3);
        const std::vector<float> h0 = Seq(s.N * s.D(), 4, 0.5f);
        const std::vector<float> c0 = Seq(s.units() * s.D(), 5, 0.5f);
        Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("x", ToTensor(x, s.I, T)), 0);
        if (with_states) {
          ASSERT_EQ(ex.input("h0", ToTensor(h0, s.N, s.D())), 0);
          if (S == 3) {
            ASSERT_EQ(ex.input("c0", ToTensor(c0, s.units(), s.D())), 0);
          }
        }
        const RefResult ref =
            with_states ? Reference(s, w, x, T, h0, S == 3 ? c0 : std::vector<float>())
                        : Reference(s, w, x, T);
        Tensor out, h1, c1;
        ASSERT_EQ(ex.extract("out", out, 0), 0);
        ASSERT_EQ(ex.extract("h1", h1, 0), 0);
        // The optimised classes' vector activations stay within 2^-14
        // relative of the library's.
        auto near = [](const std::vector<float>& got, const std::vector<double>& want) {
          // 2^-14 is about 6.1e-5, so 4e-4 leaves a factor of roughly 6.5 for the error to build
          // up over the 4 steps.
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); i++)
            ASSERT_NEAR(got[i], want[i], 4e-4 * (1 + fabs(want[i]))) << i;
        };
        near(FromTensor(out), ref.out);
        near(FromTensor(h1), ref.hidden);
        if (S == 3) {
          ASSERT_EQ(ex.extract("c1", c1, 0), 0);
          near(FromTensor(c1), ref.cell);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qvex
