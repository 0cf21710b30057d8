/*
 * Decodes the raw grid output of YOLO networks into labelled, scored boxes. Both layers follow one
 * route: check the tensor, decode each anchor at each grid cell, keep boxes that reach the
 * confidence threshold, sort by falling score, suppress overlaps and write the survivors. The
 * first layer normalises class scores with an inner softmax, so create_pipeline must run before
 * its forward_inplace; the second works on raw class values and picks anchors through a mask per
 * input. Each anchor owns num_classes + 5 channels: x, y, w, h, objectness, then the classes.
 */
#include "qvex/layer/yolo_detection_output.h"

#include <math.h>

#include "qvex/layer/detection_output.h"
#include "qvex/layer/detection_ranking.h"
#include "qvex/layer_registry.h"

namespace qvex {
namespace {

// Squashes a value into 0..1, with 0 giving 0.5, which keeps a decoded centre within its own grid
// cell.
float Sigmoid(float v) {
  return 1.f / (1.f + expf(-v));
}

// An empty array counts as zero entries, so the length checks refuse it before its data is read.
int Entries(const Tensor& array) {
  return array.empty() ? 0 : array.w;
}

// Channels per box match, and the tensor is one the decoding can read.
bool Usable(const Tensor& t, int num_boxes, int num_classes) {
  if (t.dims != 3 || t.elemsize != 4 || t.elempack != 1 || num_boxes < 1 ||
      num_classes < 0)
    return false;
  // The division drops a remainder: 5 boxes and 20 classes need 125 channels, but 127 / 5 = 25
  // passes too. Widening keeps the sum from overflowing for a huge num_classes.
  return t.c / num_boxes == static_cast<long long>(num_classes) + 5;
}

}  // namespace

YoloDetectionOutput::YoloDetectionOutput()
    : num_classes(20),
      num_boxes(5),
      confidence_threshold(0.01f),
      nms_threshold(0.45f),
      softmax(nullptr) {
  one_blob_only = false;
  support_inplace = true;
}

YoloDetectionOutput::~YoloDetectionOutput() {
  // The network runs destroy_pipeline first; a layer dropped without it
  // still frees its inner layer.
  delete softmax;
}

int YoloDetectionOutput::load_param(const ParamDict& pd) {
  num_classes = pd.get_int(0, 20);
  num_boxes = pd.get_int(1, 5);
  confidence_threshold = pd.get_float(2, 0.01f);
  nms_threshold = pd.get_float(3, 0.45f);
  anchor_sizes = pd.get_array(4, Tensor());
  return 0;
}

int YoloDetectionOutput::create_pipeline(const Option& opt) {
  // The layer owns this pointer, so a second create_pipeline has to free the earlier softmax
  // first.
  delete softmax;
  softmax = create_layer_by_index(32);
  // Failure to create the softmax is not reported here; forward_inplace returns -1 while the
  // pointer is null.
  if (!softmax)
    return 0;
  ParamDict pd;
  // Axis 0 of a 3-D tensor is c, so every grid cell is normalised across its classes.
  pd.set_int(0, 0);
  softmax->load_param(pd);
  softmax->create_pipeline(opt);
  return 0;
}

int YoloDetectionOutput::destroy_pipeline(const Option& opt) {
  if (softmax) {
    softmax->destroy_pipeline(opt);
    delete softmax;
    // Null keeps the destructor from freeing the layer a second time.
    softmax = nullptr;
  }
  return 0;
}

int YoloDetectionOutput::forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                                         const Option& opt) const {
  if (!softmax || bottom_top_blobs.empty())
    return -1;
  // Two anchor values per box; 2LL makes the product 64-bit so that a large num_boxes cannot
  // overflow.
  if (num_classes < 0 || num_boxes < 1 || Entries(anchor_sizes) < 2LL * num_boxes)
    return -1;
  const float* anchors = anchor_sizes.ptr<const float>();
  std::vector<LabeledBox> all;
  std::vector<float> all_scores;
  for (Tensor& t : bottom_top_blobs) {
    if (!Usable(t, num_boxes, num_classes))
      return -1;
    const int W = t.w, H = t.h;
    const int cpb = num_classes + 5;
    for (int k = 0; k < num_boxes; k++) {
      const float bias_w = anchors[2 * k], bias_h = anchors[2 * k + 1];
      const int p = k * cpb;
      if (num_classes > 0) {
        // The loop below reads the normalised scores through t, so this relies on channel_range
        // sharing t's memory. The caller's input is overwritten.
        Tensor classes = t.channel_range(p + 5, num_classes);
        softmax->forward_inplace(classes, opt);
      }
      const float* dx = t.channel_ptr<const float>(p);
      const float* dy = t.channel_ptr<const float>(p + 1);
      const float* dw = t.channel_ptr<const float>(p + 2);
      const float* dh = t.channel_ptr<const float>(p + 3);
      const float* obj = t.channel_ptr<const float>(p + 4);
      for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
          const int n = i * W + j;
          // Zero is a low enough start for softmax shares. With no classes it stays 0, and so does
          // the confidence.
          float best = 0.f;
          int label = 0;
          for (int c = 0; c < num_classes; c++) {
            const float v = t.channel_ptr<const float>(p + 5 + c)[n];
            if (v > best) {
              best = v;
              label = c;
            }
          }
          const float confidence = Sigmoid(obj[n]) * best;
          if (confidence >= confidence_threshold) {
            // Centres become fractions of the grid: dx = 0 in column 6 of 13 gives (0.5 + 6) / 13
            // = 0.5. Anchors are divided by the grid size too, so they are measured in cells.
            const float cx = (Sigmoid(dx[n]) + j) / W, cy = (Sigmoid(dy[n]) + i) / H;
            const float bw = bias_w * expf(dw[n]) / W, bh = bias_h * expf(dh[n]) / H;
            all.push_back({cx - bw * 0.5f, cy - bh * 0.5f, cx + bw * 0.5f, cy + bh * 0.5f, label});
            all_scores.push_back(confidence);
          }
        }
    }
  }
  // Boxes and scores sit in parallel vectors, so both go through the sort to keep index k valid
  // for each. Suppression receives no scores here and has only this order to rank boxes by. The
  // guard avoids a last index of -1.
  if (!all.empty())
    sort_by_score_descending(all, all_scores, 0, static_cast<int>(all.size()) - 1);
  std::vector<LabeledBox> kept;
  std::vector<float> kept_scores;
  for (int k : suppress_overlaps(all, nms_threshold)) {
    kept.push_back(all[k]);
    kept_scores.push_back(all_scores[k]);
  }
  // The detections replace the first input tensor.
  return internal::WriteDetections(kept, kept_scores, 1, bottom_top_blobs[0],
                                   opt.blob_allocator);
}

Yolov3DetectionOutput::Yolov3DetectionOutput()
    : num_classes(20), num_boxes(5), confidence_threshold(0.01f), nms_threshold(0.45f) {
  one_blob_only = false;
  // Unlike the first layer, this one leaves its inputs untouched and writes to a separate output.
  support_inplace = false;
}

int Yolov3DetectionOutput::load_param(const ParamDict& pd) {
  num_classes = pd.get_int(0, 20);
  num_boxes = pd.get_int(1, 5);
  confidence_threshold = pd.get_float(2, 0.01f);
  nms_threshold = pd.get_float(3, 0.45f);
  anchor_sizes = pd.get_array(4, Tensor());
  anchor_mask = pd.get_array(5, Tensor());
  grid_strides = pd.get_array(6, Tensor());
  return 0;
}

int Yolov3DetectionOutput::forward(const std::vector<Tensor>& bottom_blobs,
                                   std::vector<Tensor>& top_blobs,
                                   const Option& opt) const {
  if (top_blobs.empty() || num_classes < 0)
    return -1;
  std::vector<ScoredBox> all;
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    const Tensor& t = bottom_blobs[b];
    if (!Usable(t, num_boxes, num_classes))
      return -1;
    // Input b uses stride b and its own run of num_boxes mask entries, starting at b * num_boxes.
    if (Entries(grid_strides) <= static_cast<int>(b) ||
        Entries(anchor_mask) < static_cast<long long>(b + 1) * num_boxes)
      return -1;
    const int W = t.w, H = t.h;
    const float stride = grid_strides.ptr<const float>()[b];
    // A stride of 32 on a grid 13 wide gives 416. Anchors are divided by this size, not by the
    // grid's as in the first layer.
    const float net_w = truncf(stride * W), net_h = truncf(stride * H);
    const int cpb = num_classes + 5;
    for (int k = 0; k < num_boxes; k++) {
      const float mask = anchor_mask.ptr<const float>()[b * num_boxes + k];
      // Written as a negated range so that NaN is refused as well; the upper bound keeps the cast
      // to int valid.
      if (!(mask >= 0.f && mask < 1e6f))
        return -1;
      const int a = static_cast<int>(mask);
      // Anchor a occupies entries 2a and 2a + 1, so a mask of 3 needs at least 8 entries.
      if (Entries(anchor_sizes) < 2LL * a + 2)
        return -1;
      const float bias_w = anchor_sizes.ptr<const float>()[2 * a];
      const float bias_h = anchor_sizes.ptr<const float>()[2 * a + 1];
      const int p = k * cpb;
      const float* dx = t.channel_ptr<const float>(p);
      const float* dy = t.channel_ptr<const float>(p + 1);
      const float* dw = t.channel_ptr<const float>(p + 2);
      const float* dh = t.channel_ptr<const float>(p + 3);
      const float* obj = t.channel_ptr<const float>(p + 4);
      for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
          const int n = i * W + j;
          // Raw class values may all be negative, so the search starts from the lowest finite
          // float.
          float best = -3.4028235e38f;
          int label = 0;
          for (int c = 0; c < num_classes; c++) {
            const float v = t.channel_ptr<const float>(p + 5 + c)[n];
            if (v > best) {
              best = v;
              label = c;
            }
          }
          // Not the product of two sigmoids: with best and obj both 0 it gives 1 / (2 * 1 + 1) =
          // 1/3, where the product would be 1/4. Swapping one for the other changes which boxes
          // pass the threshold.
          const float confidence = 1.f / ((expf(-best) + 1.f) * expf(-obj[n]) + 1.f);
          if (confidence >= confidence_threshold) {
            const float cx = (Sigmoid(dx[n]) + j) / W, cy = (Sigmoid(dy[n]) + i) / H;
            const float bw = bias_w * expf(dw[n]) / net_w, bh = bias_h * expf(dh[n]) / net_h;
            all.push_back({confidence, cx - bw * 0.5f, cy - bh * 0.5f, cx + bw * 0.5f,
                           cy + bh * 0.5f, bw * bh, label});
          }
        }
    }
  }
  // Each ScoredBox carries its own score, so one vector is enough for the sort.
  if (!all.empty())
    sort_by_score_descending(all, 0, static_cast<int>(all.size()) - 1);
  std::vector<ScoredBox> kept;
  std::vector<float> kept_scores;
  for (int k : suppress_overlaps(all, nms_threshold)) {
    kept.push_back(all[k]);
    kept_scores.push_back(all[k].score);
  }
  return internal::WriteDetections(kept, kept_scores, 1, top_blobs[0], opt.blob_allocator);
}

}  // namespace qvex
