// Net: a loaded network: layers in execution order, the named blobs that
// connect them, the options that govern them and the application's own
// layer types.
//
//   qvex::Net net;
//   net.opt.use_packing_layout = false;           // options before loading
//   if (net.load_param_from_path("model.param") != 0 ||
//       net.load_model_from_path("model.bin") != 0) net.clear();
//   qvex::Extractor ex = net.create_extractor();  // see extractor.h
//
// Parameter text (after decryption): 7767517, the layer and blob counts,
// then per layer: type, name, bottom count, top count, bottom names, top
// names and optionally "= L" followed by L hexadecimal characters that
// decode to the layer's scrambled parameters. A type may be written
// "Nuvela_operator_type_N" for the built-in type of index N.
//
// Loading, registration and clearing run on one thread and never overlap
// extraction. A loaded net may serve several extractors at once. Every
// failure is logged and reported as -1 (load_model_from_file: 1 when its
// buffer cannot be allocated).
#ifndef QVEX_NET_H_
#define QVEX_NET_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "qvex/layer.h"
#include "qvex/layer_registry.h"
#include "qvex/option.h"

namespace qvex {

class DataReader;
class Extractor;
class ExtractorPrivate;
class NetPrivate;

// A named tensor between layers.
struct Blob {
  std::string name;
  // Index of the layer whose output it is, -1 none.
  int producer = -1;
  // Index of the last layer that reads it, -1 none.
  int consumer = -1;
  // Shape hint (a shape-only tensor).
  Tensor shape;
};

class Net {
 public:
  Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  virtual ~Net();

  // Registers an application layer type, or replaces a built-in one when
  // |type| is a built-in name. |type| is kept by pointer and must outlive
  // the net. Returns 0.
  int register_custom_layer(const char* type, LayerCreatorFunc creator,
                            LayerDestroyerFunc destroyer, void* userdata);

  int load_param(const DataReader& dr);
  int load_model(const DataReader& dr);

  // Encrypted parameter and weight files from memory, an open file (the
  // caller keeps it) or a path. The weights point into weight_image.
  int load_param_from_memory(const void* data, int length);
  int load_param_from_file(FILE* fp);
  int load_param_from_path(const char* path);
  int load_model_from_memory(const void* data, int length);
  int load_model_from_file(FILE* fp);
  int load_model_from_path(const char* path);

  // Tears down every layer and blob; registrations and weight_image stay.
  void clear();

  const std::vector<int>& input_indexes() const;
  const std::vector<int>& output_indexes() const;
  const std::vector<Blob>& blobs() const;
  const std::vector<Layer*>& layers() const;
  // The first blob with that name, or -1 (logged).
  int find_blob_index_by_name(const char* name) const;

  Extractor create_extractor() const;

  Option opt;

 protected:
  virtual int custom_layer_to_index(const char* type);
  virtual Layer* create_custom_layer(const char* type);
  virtual Layer* create_overwrite_builtin_layer(const char* type);
  virtual Layer* create_custom_layer_by_index(int index);
  virtual Layer* create_overwrite_builtin_layer_by_index(int typeindex);

 private:
  friend class Extractor;

  Layer* create_layer_for_type(const char* type);
  void destroy_layer(Layer* layer);
  // Runs the layer and, first, the producers of its missing inputs, into
  // the extraction's blob tensors.
  int forward_layer(int layer_index, ExtractorPrivate& extraction) const;
  // |opt| is the extraction's; the layer runs under its own masked copy.
  // |blob_mats| holds one tensor per blob of the net.
  int run_layer(const Layer* layer, Tensor* blob_mats, const Option& opt) const;
  // Converts to the storage and packing the layer takes under |layer_opt|
  // (|opt| masked by its feature mask), |opt| naming the format it is in.
  void convert_layout(Tensor& bottom_blob, const Layer* layer, const Option& opt,
                      const Option& layer_opt) const;

  NetPrivate* const d;

 public:
  // The decrypted weight file after its first 32 bytes; loaded weights
  // point into it.
  std::string weight_image;
};

}  // namespace qvex

#endif  // QVEX_NET_H_
