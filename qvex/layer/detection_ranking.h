// Ranking and suppression of candidate boxes, shared by the detection
// layers: a quicksort by score whose treatment of equal scores is part of
// the layers' results (it decides which of two equally scored, overlapping
// boxes survives), the overlap of two boxes, and greedy non-maximum
// suppression in a ratio form (overlap / union > threshold) and a product
// form (overlap > union * threshold).
//
//   std::vector<LabeledBox> boxes = {a, b};      // equal scores
//   std::vector<float> scores = {0.5f, 0.5f};
//   sort_by_score_descending(boxes, scores, 0, 1);  // b, a
//   std::vector<int> kept = suppress_overlaps(boxes, 0.45f);
//
// Box corners are xmin, ymin, xmax, ymax (y downward) in the caller's unit;
// no 1 is added to widths or areas. Pure functions; any thread.
#ifndef QVEX_LAYER_DETECTION_RANKING_H_
#define QVEX_LAYER_DETECTION_RANKING_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace qvex {

struct LabeledBox {
  float xmin, ymin, xmax, ymax;
  int32_t label;
};

// x0, y0: the top-left corner.
struct ProposalBox {
  float x0, y0, x1, y1;
};

struct ScoredBox {
  float score;
  float xmin, ymin, xmax, ymax;
  float area;
  int32_t label;
};

// Entries left..right (inclusive) of parallel lists, largest score first.
// Callers pass non-empty lists.
template <typename Box>
void sort_by_score_descending(std::vector<Box>& boxes,
                              std::vector<float>& scores, int left, int right) {
  // Explicit stack: the recursion's order of work, without its depth.
  std::vector<std::pair<int, int>> pending{{left, right}};
  while (!pending.empty()) {
    const std::pair<int, int> range = pending.back();
    pending.pop_back();
    int i = range.first, j = range.second;
    const float pivot = scores[(range.first + range.second) / 2];
    while (i <= j) {
      while (scores[i] > pivot)
        i++;
      while (scores[j] < pivot)
        j--;
      if (i <= j) {
        std::swap(boxes[i], boxes[j]);
        std::swap(scores[i], scores[j]);
        i++;
        j--;
      }
    }
    // Left part first, as the recursion does.
    if (i < range.second)
      pending.emplace_back(i, range.second);
    if (range.first < j)
      pending.emplace_back(range.first, j);
  }
}

// The same for records that carry their own score.
void sort_by_score_descending(std::vector<ScoredBox>& boxes, int left,
                              int right);

float intersection_area(const LabeledBox& a, const LabeledBox& b);
float intersection_area(const ProposalBox& a, const ProposalBox& b);
float intersection_area(const ScoredBox& a, const ScoredBox& b);

// Positions (increasing) of the candidates of a sorted list that survive:
// ratio form.
std::vector<int> suppress_overlaps(const std::vector<LabeledBox>& boxes,
                                   float threshold);
std::vector<int> suppress_overlaps(const std::vector<ProposalBox>& boxes,
                                   float threshold);
// Product form, with each record's stored area.
std::vector<int> suppress_overlaps(const std::vector<ScoredBox>& boxes,
                                   float threshold);

// Keeps the first |k| entries when the list is longer.
template <typename T>
void truncate_to(std::vector<T>& list, int k) {
  if (k >= 0 && static_cast<size_t>(k) < list.size())
    list.resize(static_cast<size_t>(k));
}

}  // namespace qvex

#endif  // QVEX_LAYER_DETECTION_RANKING_H_
