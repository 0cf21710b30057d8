/*
 * Evaluates an index equation by visiting every combination of its letters. load_param splits the
 * equation into lhs_tokens and rhs_token and checks their letters; forward relies on those checks
 * when it uses letters as array indices. forward first ties each letter to one extent, then sizes
 * the output, then runs two nested counters over a shared array of letter values: the outer picks
 * an output element, the inner sums the products for it.
 */
#include "qvex/layer/einsum.h"

#include "qvex/allocator.h"

namespace qvex {
namespace {

// Sizes the per-letter arrays in forward; the 'i' to 'x' check in load_param keeps every index
// letter - 'i' within 0 to 15.
constexpr int kLetters = 16;  // 'i' to 'x'

// The extent of axis |s| (outermost first) of a blob of |t.dims| axes.
int AxisExtent(const Tensor& t, size_t s) {
  // Rows are picked by dims - 1, so dims must be 1 to 4 and s below dims. forward tests both
  // before it calls this.
  const int axes[4][4] = {{t.w, 0, 0, 0},
                          {t.h, t.w, 0, 0},
                          {t.c, t.h, t.w, 0},
                          {t.c, t.d, t.h, t.w}};
  return axes[t.dims - 1][s];
}

// Element of |t| at |index| (outermost first, t.dims values).
float ElementAt(const Tensor& t, const int* index) {
  switch (t.dims) {
    case 1:
      return t.ptr<const float>()[index[0]];
    case 2:
      return t.ptr<const float>()[static_cast<size_t>(index[0]) * t.w + index[1]];
    // Each channel's start comes from channel_ptr, so nothing here assumes that channels lie back
    // to back. The size_t casts keep the products from being computed in int.
    case 3:
      return t.channel_ptr<const float>(index[0])
          [static_cast<size_t>(index[1]) * t.w + index[2]];
    default:
      return t.channel_ptr<const float>(index[0])
          [(static_cast<size_t>(index[1]) * t.h + index[2]) * t.w + index[3]];
  }
}

bool IsFloatMatrix(const Tensor& t) {
  // Goes by element size, pack and rank; despite the name, 1-D to 4-D blobs all pass. Refusing
  // empty blobs also keeps every extent at least 1, which the counters in forward need.
  return !t.empty() && t.elemsize == 4u && t.elempack == 1 && t.dims >= 1 &&
         t.dims <= 4;
}

}  // namespace

Einsum::Einsum() {
  one_blob_only = false;
  support_inplace = false;
}

int Einsum::load_param(const ParamDict& pd) {
  const Tensor codes = pd.get_array(0, Tensor());
  std::string equation;
  for (int i = 0; i < codes.w; i++)
    equation += static_cast<char>(codes.ptr<const int>()[i]);
  // Clears what an earlier load left, since the tokens below are appended.
  lhs_tokens.clear();
  rhs_token.clear();

  // The trace has no arrow, so it is caught before the arrow search. It leaves lhs_tokens empty,
  // which is how forward recognises it.
  if (equation == "ii") {
    rhs_token = "ii";
    return 0;
  }
  const size_t arrow = equation.find("->");
  if (arrow == std::string::npos) {
    qvex_log(2, "invalid equation %s", equation.c_str());
    return -1;
  }
  const std::string lhs = equation.substr(0, arrow);
  size_t start = 0;
  // The last token has no comma after it, so the end of lhs stands in for one; start then becomes
  // lhs.size() + 1 and ends the loop. Empty pieces are dropped.
  while (start <= lhs.size()) {
    size_t comma = lhs.find(',', start);
    if (comma == std::string::npos)
      comma = lhs.size();
    if (comma > start)
      lhs_tokens.push_back(lhs.substr(start, comma - start));
    start = comma + 1;
  }
  rhs_token = equation.substr(arrow + 2);

  // The right side is judged before the inputs' tokens, so an equation wrong on both sides logs
  // only the rhs message.
  bool rhs_ok = !rhs_token.empty() && rhs_token.size() <= 4;
  for (size_t i = 0; rhs_ok && i < rhs_token.size(); i++) {
    const char ch = rhs_token[i];
    rhs_ok = ch >= 'i' && ch <= 'l' &&
             rhs_token.find(ch) == i;  // each output axis once
    bool used = false;
    for (const std::string& t : lhs_tokens)
      used = used || t.find(ch) != std::string::npos;
    rhs_ok = rhs_ok && used;
  }
  if (!rhs_ok) {
    qvex_log(2, "invalid rhs_token %s", rhs_token.c_str());
    return -1;
  }
  for (const std::string& t : lhs_tokens) {
    bool ok = !t.empty() && t.size() <= 4;
    for (char ch : t)
      ok = ok && ch >= 'i' && ch <= 'x';
    if (!ok) {
      qvex_log(2, "invalid lhs_token %s", t.c_str());
      return -1;
    }
  }
  return 0;
}

int Einsum::forward(const std::vector<Tensor>& bottom_blobs,
                    std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (top_blobs.empty())
    return -1;
  Tensor& top_blob = top_blobs[0];

  if (lhs_tokens.empty() && rhs_token == "ii") {
    if (bottom_blobs.size() != 1)
      return -1;
    const Tensor& m = bottom_blobs[0];
    if (!IsFloatMatrix(m) || m.dims != 2 || m.w != m.h)
      return -1;
    top_blob.create_1d(1, 4u, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    float sum = 0.f;
    for (int r = 0; r < m.h; r++)
      sum += m.ptr<const float>()[static_cast<size_t>(r) * m.w + r];
    top_blob.ptr<float>()[0] = sum;
    return 0;
  }

  if (bottom_blobs.size() != lhs_tokens.size() || rhs_token.empty())
    return -1;
  int extent[kLetters];
  // seen separates a letter already tied to an extent from the placeholder 1. A letter repeated
  // within one token is held to the same rule, so "ii->i" needs a square matrix.
  bool seen[kLetters] = {};
  for (int i = 0; i < kLetters; i++)
    extent[i] = 1;
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    const Tensor& t = bottom_blobs[b];
    const std::string& token = lhs_tokens[b];
    if (!IsFloatMatrix(t) || static_cast<int>(token.size()) != t.dims)
      return -1;
    for (size_t s = 0; s < token.size(); s++) {
      const int letter = token[s] - 'i';
      const int e = AxisExtent(t, s);
      if (seen[letter] && extent[letter] != e)
        return -1;
      seen[letter] = true;
      extent[letter] = e;
    }
  }

  // Output axes by name, then the summed letters.
  const int out_axes = static_cast<int>(rhs_token.size());
  // For "ik,kj->ij" order becomes i, j, k: the first out_axes entries index the output and the
  // rest are summed, in alphabetical order.
  std::vector<int> order;
  for (char ch : rhs_token)
    order.push_back(ch - 'i');
  for (int letter = 0; letter < kLetters; letter++)
    if (seen[letter] && rhs_token.find(static_cast<char>('i' + letter)) ==
                            std::string::npos)
      order.push_back(letter);

  const int* e = extent;
  // The create calls take the width first while order is outermost first, hence the reversed
  // indices.
  switch (out_axes) {
    case 1:
      top_blob.create_1d(e[order[0]], 4u, opt.blob_allocator);
      break;
    case 2:
      top_blob.create_2d(e[order[1]], e[order[0]], 4u, opt.blob_allocator);
      break;
    case 3:
      top_blob.create_3d(e[order[2]], e[order[1]], e[order[0]], 4u,
                         opt.blob_allocator);
      break;
    default:
      top_blob.create_4d(e[order[3]], e[order[2]], e[order[1]], e[order[0]],
                         4u, opt.blob_allocator);
      break;
  }
  if (top_blob.empty())
    return -100;

  // Odometer over every letter in |order|: the output letters outermost,
  // so each output element's sum runs over the trailing letters in order.
  const int letters = static_cast<int>(order.size());
  std::vector<int> value(kLetters, 0);
  // With no summed letter, as in a transpose, the count stays 1 and the inner loop copies a single
  // product.
  size_t sum_count = 1;
  for (int t = out_axes; t < letters; t++)
    sum_count *= static_cast<size_t>(extent[order[t]]);
  std::vector<int> blob_index(4);
  int out_index[4] = {0, 0, 0, 0};
  bool done = false;
  while (!done) {
    float sum = 0.f;
    for (size_t n = 0; n < sum_count; n++) {
      float product = 1.f;
      for (size_t b = 0; b < bottom_blobs.size(); b++) {
        const std::string& token = lhs_tokens[b];
        for (size_t s = 0; s < token.size(); s++)
          blob_index[s] = value[token[s] - 'i'];
        product *= ElementAt(bottom_blobs[b], blob_index.data());
      }
      // The sum adds up in single precision, so the visiting order can affect the last bits of the
      // result.
      sum += product;
      // Next summed index, innermost (last letter) fastest.
      for (int t = letters - 1; t >= out_axes; t--) {
        // Works like a carry: a letter that reaches its extent returns to 0 and the one before it
        // advances. After sum_count steps all summed letters are back at 0, ready for the next
        // output element without a reset.
        if (++value[order[t]] < extent[order[t]])
          break;
        value[order[t]] = 0;
      }
    }
    for (int s = 0; s < out_axes; s++)
      out_index[s] = value[order[s]];
    float* dst = nullptr;
    switch (out_axes) {
      case 1: dst = top_blob.ptr<float>() + out_index[0]; break;
      case 2:
        dst = top_blob.ptr<float>() + static_cast<size_t>(out_index[0]) * top_blob.w +
              out_index[1];
        break;
      case 3:
        dst = top_blob.channel_ptr<float>(out_index[0]) +
              static_cast<size_t>(out_index[1]) * top_blob.w + out_index[2];
        break;
      default:
        dst = top_blob.channel_ptr<float>(out_index[0]) +
              (static_cast<size_t>(out_index[1]) * top_blob.h + out_index[2]) *
                  top_blob.w +
              out_index[3];
        break;
    }
    *dst = sum;
    // Assumes the end until some output letter advances without wrapping. For a 2 x 4 output, the
    // eighth pass wraps both letters and the loop stops.
    done = true;
    for (int s = out_axes - 1; s >= 0; s--) {
      if (++value[order[s]] < extent[order[s]]) {
        done = false;
        break;
      }
      value[order[s]] = 0;
    }
  }
  return 0;
}

}  // namespace qvex
