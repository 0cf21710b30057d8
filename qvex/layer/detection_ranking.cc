/*
 * Sorts candidate boxes by score and drops those that overlap a better one too much. The three box
 * types are reduced to Corners, so one Overlap serves the public area functions and both
 * suppression loops. Suppression is greedy and walks the list in order, so callers sort first: an
 * entry is compared with the boxes kept before it, and a dropped box suppresses nothing. The
 * result holds positions in the list, which stays unchanged.
 */
#include "qvex/layer/detection_ranking.h"

#include <algorithm>

namespace qvex {
namespace {

struct Corners {
  float xmin, ymin, xmax, ymax;
};

Corners Of(const LabeledBox& b) { return {b.xmin, b.ymin, b.xmax, b.ymax}; }
Corners Of(const ProposalBox& b) { return {b.x0, b.y0, b.x1, b.y1}; }
Corners Of(const ScoredBox& b) { return {b.xmin, b.ymin, b.xmax, b.ymax}; }

float Overlap(const Corners& a, const Corners& b) {
  // Boxes that share just an edge pass this test and get area 0 from the product. Without it, two
  // negative extents would multiply to a positive area.
  if (a.xmin > b.xmax || a.xmax < b.xmin || a.ymin > b.ymax || a.ymax < b.ymin)
    return 0.f;
  return (std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin)) *
         (std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
}

template <typename Box>
std::vector<int> SuppressByRatio(const std::vector<Box>& boxes, float threshold) {
  std::vector<float> areas(boxes.size());
  for (size_t k = 0; k < boxes.size(); k++) {
    const Corners c = Of(boxes[k]);
    areas[k] = (c.xmax - c.xmin) * (c.ymax - c.ymin);
  }
  std::vector<int> kept;
  for (size_t i = 0; i < boxes.size(); i++) {
    bool keep = true;
    for (int j : kept) {
      const float inter = Overlap(Of(boxes[i]), Of(boxes[j]));
      const float uni = areas[i] + areas[j] - inter;
      // Areas 4 and 4 with overlap 3 give 3 / 5 = 0.6, dropped at threshold 0.5. Two zero-area
      // boxes give 0 / 0, a NaN that fails the comparison, so both stay.
      if (inter / uni > threshold) {
        keep = false;
        break;
      }
    }
    if (keep)
      kept.push_back(static_cast<int>(i));
  }
  return kept;
}

}  // namespace

void sort_by_score_descending(std::vector<ScoredBox>& boxes, int left,
                              int right) {
  std::vector<std::pair<int, int>> pending{{left, right}};
  while (!pending.empty()) {
    const std::pair<int, int> range = pending.back();
    pending.pop_back();
    int i = range.first, j = range.second;
    const float pivot = boxes[(range.first + range.second) / 2].score;
    while (i <= j) {
      // Strict comparisons stop both scans at entries equal to the pivot, which keeps i and j
      // inside the range and swaps ties; changing them would reorder equal scores.
      while (boxes[i].score > pivot)
        i++;
      while (boxes[j].score < pivot)
        j--;
      if (i <= j) {
        std::swap(boxes[i], boxes[j]);
        i++;
        j--;
      }
    }
    if (i < range.second)
      pending.emplace_back(i, range.second);
    if (range.first < j)
      pending.emplace_back(range.first, j);
  }
}

float intersection_area(const LabeledBox& a, const LabeledBox& b) {
  return Overlap(Of(a), Of(b));
}
float intersection_area(const ProposalBox& a, const ProposalBox& b) {
  return Overlap(Of(a), Of(b));
}
float intersection_area(const ScoredBox& a, const ScoredBox& b) {
  return Overlap(Of(a), Of(b));
}

std::vector<int> suppress_overlaps(const std::vector<LabeledBox>& boxes,
                                   float threshold) {
  return SuppressByRatio(boxes, threshold);
}

std::vector<int> suppress_overlaps(const std::vector<ProposalBox>& boxes,
                                   float threshold) {
  return SuppressByRatio(boxes, threshold);
}

std::vector<int> suppress_overlaps(const std::vector<ScoredBox>& boxes,
                                   float threshold) {
  std::vector<int> kept;
  for (size_t i = 0; i < boxes.size(); i++) {
    bool keep = true;
    for (int j : kept) {
      const float inter = Overlap(Of(boxes[i]), Of(boxes[j]));
      // The areas come from the records, not from the corners, so callers must have filled in
      // area.
      const float uni = boxes[i].area + boxes[j].area - inter;
      if (inter > uni * threshold) {
        keep = false;
        break;
      }
    }
    if (keep)
      kept.push_back(static_cast<int>(i));
  }
  return kept;
}

}  // namespace qvex
