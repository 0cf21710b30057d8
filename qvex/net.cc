/*
 * Builds a graph of layers and blobs from a parameter text, fills the layers with weights, and
 * computes blobs on request. The calls go load_param, load_model, create_extractor, then input and
 * extract. A Net owns the layers and the local memory pools; an Extractor keeps a pointer to the
 * net and one tensor per blob, where dims of 0 means not computed yet. Extraction walks back from
 * the wanted blob to tensors already present, and run_layer brings inputs into the layer's number
 * format and packing before running it.
 */
#include "qvex/net.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qvex/cpu.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

constexpr int kParamMagic = 7767517;
constexpr int kScrambleSeed = 48592;
constexpr const char kAliasPrefix[] = "Nuvela_operator_type_";

// Private records live in qvex_malloc memory, as layers do.
struct HookAllocated {
  static void* operator new(size_t size) {
    void* p = qvex_malloc(size);
    // A class operator new that is not noexcept must throw on failure, as the new expression would
    // go on to construct at a null address.
    if (!p)
      throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) noexcept { qvex_free(p); }
};

// Containers of an extraction draw on the memory hooks too, so that an
// application whose hooks recycle blocks runs inference after inference
// without the system allocator.
template <typename T>
struct HookStlAllocator {
  using value_type = T;
  // The hooks promise no more than a pointer's alignment.
  static_assert(alignof(T) <= alignof(void*), "over-aligned element");

  HookStlAllocator() = default;
  // Lets a container turn this allocator into one for another element type; there is no state to
  // copy.
  template <typename U>
  HookStlAllocator(const HookStlAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    // Without this check n * sizeof(T) could wrap round and yield a block far too small.
    if (n > SIZE_MAX / sizeof(T))
      throw std::bad_alloc();
    void* p = qvex_malloc(n * sizeof(T));
    if (!p)
      throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { qvex_free(p); }
};

template <typename T, typename U>
bool operator==(const HookStlAllocator<T>&, const HookStlAllocator<U>&) {
  // Memory taken through one instance can be freed through another, since they share the same
  // hooks; containers may then pass whole buffers between them.
  return true;
}
template <typename T, typename U>
bool operator!=(const HookStlAllocator<T>&, const HookStlAllocator<U>&) {
  return false;
}

// One step of the depth-first walk over uncomputed producers.
struct ForwardFrame {
  int layer;
  // Position in the layer's bottoms of the next input to look at, so that the walk resumes there
  // once a producer has run.
  size_t next_bottom;
};

// The argument lists of a layer with several blobs. Layer::forward takes
// std::vector, whose memory cannot come from the hooks, so each thread keeps
// one pair whose capacity outlives the extraction: a steady stream of
// inferences allocates none. A nested run finds the pair taken (empty) and
// grows its own.
struct BlobLists {
  std::vector<Tensor> bottoms;
  std::vector<Tensor> tops;
};

class ScopedBlobLists {
 public:
  ScopedBlobLists() {
    BlobLists& spare = Spare();
    bottoms.swap(spare.bottoms);
    tops.swap(spare.tops);
  }
  ~ScopedBlobLists() {
    // The tensors go now; only the capacity is kept.
    bottoms.clear();
    tops.clear();
    // After a nested run the spare holds the inner pair. The swap stores this pair instead and
    // leaves the inner one to be freed with this object, so a thread keeps a single pair.
    BlobLists& spare = Spare();
    bottoms.swap(spare.bottoms);
    tops.swap(spare.tops);
  }
  ScopedBlobLists(const ScopedBlobLists&) = delete;
  ScopedBlobLists& operator=(const ScopedBlobLists&) = delete;

  std::vector<Tensor> bottoms;
  std::vector<Tensor> tops;

 private:
  static BlobLists& Spare() {
    static thread_local BlobLists spare;
    return spare;
  }
};

struct CustomLayerRegistration {
  // The pointer is stored, not the text, so the name must stay valid as long as the registration.
  const char* type;
  LayerCreatorFunc creator;
  LayerDestroyerFunc destroyer;
  void* userdata;
};

struct OverwriteBuiltinLayerRegistration {
  int typeindex;
  LayerCreatorFunc creator;
  LayerDestroyerFunc destroyer;
  void* userdata;
};

// A 16-bit tensor carries no mark of whether it holds half precision or
// bfloat16: the layers and the conversions between them read it by the
// options. With both switched on, half precision would reach layers that take
// only bfloat16 and the other way round, so one format serves the whole net:
// half precision where the processor computes in it, else bfloat16.
Option with_one_16bit_format(const Option& o) {
  Option r = o;
  // With both formats switched on, half precision needs a processor that computes in it; otherwise
  // bfloat16 stays. With half precision alone, storage support is enough.
  const bool fp16 = o.use_fp16_storage && cpu_support_fp16_storage() &&
                    (!o.use_bf16_storage || cpu_support_arm_fp16());
  if (fp16) {
    r.use_bf16_storage = false;
  } else {
    r.use_fp16_storage = false;
    r.use_fp16_arithmetic = false;
    r.use_fp16_packed = false;
  }
  return r;
}

// Whether a layer takes the 16-bit format of the extraction (option |o|)
// under its own feature-masked option |lo|.
bool takes_fp16(const Layer* layer, const Option& o, const Option& lo) {
  return o.use_fp16_storage && lo.use_fp16_storage &&
         cpu_support_fp16_storage() && layer->support_fp16_storage;
}

bool takes_bf16(const Layer* layer, const Option& o, const Option& lo) {
  return o.use_bf16_storage && lo.use_bf16_storage && layer->support_bf16_storage;
}

// "Nuvela_operator_type_N" to the registry name of index N; null otherwise.
const char* AliasTarget(const char* type) {
  const size_t prefix = sizeof(kAliasPrefix) - 1;
  if (strncmp(type, kAliasPrefix, prefix) != 0)
    return nullptr;
  const char* digits = type + prefix;
  if (!*digits)
    return nullptr;
  int index = 0;
  for (const char* p = digits; *p; p++) {
    // The fifth character already fails, which keeps the index at 9999 or less and rules out
    // overflow.
    if (*p < '0' || *p > '9' || p - digits > 3)
      return nullptr;
    index = index * 10 + (*p - '0');
  }
  // The alias table is the decimal spelling of each index, so "016" is not
  // an alias.
  if (digits[0] == '0' && digits[1])
    return nullptr;
  if (index >= kBuiltinLayerCount)
    return nullptr;
  return layer_registry()[index].name;
}

// Position of |ch| among "0123456789ABCDEF" (where it would sort for a
// character outside the set).
int HexValue(char ch) {
  static const char kDigits[] = "0123456789ABCDEF";
  const char* p = strchr(kDigits, ch);
  // strchr also finds the terminating zero, at position 16, so a zero character has to be excluded
  // by hand.
  if (ch && p)
    return static_cast<int>(p - kDigits);
  qvex_log(2, "Input string contains invalid characters");
  // Counts the digits that sort before the character: '/' and the zero character give 0, ':' gives
  // 10, and 'G' or a lowercase letter gives 16.
  int position = 0;
  while (position < 16 && static_cast<unsigned char>(kDigits[position]) <
                              static_cast<unsigned char>(ch))
    position++;
  return position;
}

// Decodes a scrambled parameter block: hex pairs to bytes, the odd bytes
// XORed with the running counter.
std::string Unscramble(const std::string& hex, int* counter) {
  if (hex.size() % 2)
    qvex_log(2, "Input string length is not a multiple of 2");
  std::string text;
  // An odd length rounds up, and the missing last digit counts as 0: "123" gives the bytes 0x12
  // and 0x30.
  const size_t bytes = (hex.size() + 1) / 2;
  for (size_t i = 0; i < bytes; i++) {
    const int high = HexValue(hex[2 * i]);
    const int low = 2 * i + 1 < hex.size() ? HexValue(hex[2 * i + 1]) : HexValue('\0');
    const unsigned char byte = static_cast<unsigned char>((high << 4) + low);
    // Bytes at even positions are dropped, so eight hex digits make four bytes and two characters.
    // The counter moves on for kept bytes alone: from the seed 48592 the first is XORed with 0xD0
    // and the second with 0xD1.
    if (i % 2 == 1) {
      text.push_back(static_cast<char>(byte ^ (*counter & 0xFF)));
      (*counter)++;
    }
  }
  return text;
}

}  // namespace

class NetPrivate : public HookAllocated {
 public:
  explicit NetPrivate(Option* o) : opt(o) {}

  // Points at the net's public opt, so changes made there are seen here.
  Option* opt;
  std::vector<Blob> blobs;
  // Indexed by a layer's position in the parameter text, which is also what a blob's producer and
  // consumer hold. An entry is null where the layer's own parameters failed to load.
  std::vector<Layer*> layers;
  std::vector<int> input_blob_indexes;
  std::vector<int> output_blob_indexes;
  // Pointers into the names held by blobs, valid while that list is unchanged.
  std::vector<const char*> input_blob_names;
  std::vector<const char*> output_blob_names;
  std::vector<CustomLayerRegistration> custom_layer_registry;
  std::vector<OverwriteBuiltinLayerRegistration> overwrite_builtin_layer_registry;
  // Created by load_model when the options ask for local pools and name no allocator of their own;
  // deleted by clear.
  PoolAllocator* local_blob_allocator = nullptr;
  PoolAllocator* local_workspace_allocator = nullptr;
};

class ExtractorPrivate : public HookAllocated {
 public:
  ExtractorPrivate(const Net* n, size_t blob_count, const Option& o)
      : net(n), blob_mats(blob_count), opt(o) {}

  const Net* net;
  // One tensor per blob of the net. dims of 0 marks a blob that has been neither fed nor computed.
  std::vector<Tensor, HookStlAllocator<Tensor>> blob_mats;
  // Kept between extractions for its capacity.
  std::vector<ForwardFrame, HookStlAllocator<ForwardFrame>> stack;
  Option opt;
};

Net::Net() : d(new NetPrivate(&opt)) {}

Net::~Net() {
  // Must run before d is deleted, because destroying a layer looks up its destroyer in the
  // registries kept there.
  clear();
  delete d;
}

// A built-in type name goes to the overwrite list and another name to the custom list. Registering
// a name again replaces its entry in place, so custom indexes already stored in layers keep their
// meaning.
int Net::register_custom_layer(const char* type, LayerCreatorFunc creator,
                               LayerDestroyerFunc destroyer, void* userdata) {
  const int typeindex = layer_to_index(type);
  if (typeindex == -1) {
    const int index = custom_layer_to_index(type);
    if (index != -1) {
      qvex_log(2, "overwrite existing custom layer type %s", type);
      d->custom_layer_registry[index] = {type, creator, destroyer, userdata};
    } else {
      d->custom_layer_registry.push_back({type, creator, destroyer, userdata});
    }
    return 0;
  }
  qvex_log(2, "overwrite built-in layer type %s", type);
  for (auto& r : d->overwrite_builtin_layer_registry) {
    if (r.typeindex == typeindex) {
      qvex_log(2, "overwrite existing overwritten built-in layer index %d",
               typeindex);
      r.creator = creator;
      r.destroyer = destroyer;
      r.userdata = userdata;
      return 0;
    }
  }
  d->overwrite_builtin_layer_registry.push_back(
      {typeindex, creator, destroyer, userdata});
  return 0;
}

int Net::custom_layer_to_index(const char* type) {
  for (size_t i = 0; i < d->custom_layer_registry.size(); i++) {
    if (strcmp(type, d->custom_layer_registry[i].type) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

Layer* Net::create_custom_layer(const char* type) {
  const int index = custom_layer_to_index(type);
  return index == -1 ? nullptr : create_custom_layer_by_index(index);
}

Layer* Net::create_overwrite_builtin_layer(const char* type) {
  const int typeindex = layer_to_index(type);
  return typeindex == -1 ? nullptr
                         : create_overwrite_builtin_layer_by_index(typeindex);
}

Layer* Net::create_custom_layer_by_index(int index) {
  if (index < 0 || static_cast<size_t>(index) >= d->custom_layer_registry.size())
    return nullptr;
  const CustomLayerRegistration& r = d->custom_layer_registry[index];
  if (!r.creator)
    return nullptr;
  Layer* layer = r.creator(r.userdata);
  // The 0x100 bit marks a custom layer: index 3 becomes 0x103, and destroy_layer subtracts 0x100
  // to find the entry again. Built-in indexes therefore have to stay below 0x100.
  if (layer)
    layer->typeindex = index | 0x100;
  return layer;
}

Layer* Net::create_overwrite_builtin_layer_by_index(int typeindex) {
  for (const auto& r : d->overwrite_builtin_layer_registry) {
    if (r.typeindex != typeindex)
      continue;
    if (!r.creator)
      return nullptr;
    Layer* layer = r.creator(r.userdata);
    if (layer)
      layer->typeindex = typeindex;
    return layer;
  }
  return nullptr;
}

// Tries the overwritten built-ins, then the built-ins, then the custom types. An overwrite whose
// creator is null or returns null falls back to the built-in layer of that name.
Layer* Net::create_layer_for_type(const char* type) {
  Layer* layer = create_overwrite_builtin_layer(type);
  if (!layer)
    layer = create_layer_by_name(type);
  if (!layer)
    layer = create_custom_layer(type);
  return layer;
}

void Net::destroy_layer(Layer* layer) {
  // The sign is tested first because a typeindex of -1 has the 0x100 bit set as well.
  if (layer->typeindex >= 0 && (layer->typeindex & 0x100)) {
    const size_t index = static_cast<size_t>(layer->typeindex - 0x100);
    if (index < d->custom_layer_registry.size() &&
        d->custom_layer_registry[index].destroyer) {
      const CustomLayerRegistration& r = d->custom_layer_registry[index];
      r.destroyer(layer, r.userdata);
      return;
    }
    // A custom layer registered without a destroyer is released with plain delete, as is an
    // overwritten built-in below.
    delete layer;
    return;
  }
  for (const auto& r : d->overwrite_builtin_layer_registry) {
    if (r.typeindex == layer->typeindex) {
      if (r.destroyer) {
        r.destroyer(layer, r.userdata);
        return;
      }
      break;
    }
  }
  delete layer;
}

// Scans in order, so the first blob of a given name wins. A miss is logged even when the caller
// copes with it, as load_param does for a new input name.
int Net::find_blob_index_by_name(const char* name) const {
  for (size_t i = 0; i < d->blobs.size(); i++) {
    if (d->blobs[i].name == name)
      return static_cast<int>(i);
  }
  qvex_log(2, "find_blob_index_by_name %s failed", name);
  return -1;
}

const std::vector<int>& Net::input_indexes() const {
  return d->input_blob_indexes;
}

const std::vector<int>& Net::output_indexes() const {
  return d->output_blob_indexes;
}

const std::vector<Blob>& Net::blobs() const {
  return d->blobs;
}

const std::vector<Layer*>& Net::layers() const {
  return d->layers;
}

// Reads the magic number, the layer and blob counts, then one entry per layer. A malformed entry
// ends the load with -1. A layer that merely rejects its parameters leaves a null slot and parsing
// goes on, so a return of 0 does not mean that each layer is usable; load_model fails at the first
// such slot.
int Net::load_param(const DataReader& dr) {
  int magic = 0;
  if (dr.scan("%d", &magic) != 1) {
    qvex_log(2, "parse magic failed");
    return -1;
  }
  if (magic != kParamMagic) {
    qvex_log(2, "param is too old, please regenerate");
    return -1;
  }
  int layer_count = 0;
  int blob_count = 0;
  if (dr.scan("%d", &layer_count) != 1) {
    qvex_log(2, "parse layer_count failed");
    return -1;
  }
  if (dr.scan("%d", &blob_count) != 1) {
    qvex_log(2, "parse blob_count failed");
    return -1;
  }
  if (layer_count <= 0 || blob_count <= 0) {
    qvex_log(2, "invalid layer_count or blob_count");
    return -1;
  }
  // The old graph is dropped only now, so a text with a bad header leaves a loaded net as it was.
  if (!d->layers.empty() || !d->blobs.empty())
    clear();

  // Both lists grow as entries are parsed, so counts larger than the text
  // holds allocate nothing; a text that runs out fails below.
  ParamDict pd;
  // One counter runs through the scrambled blocks of the whole text, so they must be decoded in
  // order and none skipped.
  int scramble_counter = kScrambleSeed;
  for (int i = 0; i < layer_count; i++) {
    char type_token[256] = {0};
    char name_token[256] = {0};
    int bottom_count = 0;
    int top_count = 0;
    // The width of 255 leaves room for the terminating zero in the 256-byte buffer.
    if (dr.scan("%255s", type_token) != 1) {
      qvex_log(2, "parse layer_type failed");
      return -1;
    }
    if (dr.scan("%255s", name_token) != 1) {
      qvex_log(2, "parse layer_name failed");
      return -1;
    }
    if (dr.scan("%d", &bottom_count) != 1 || bottom_count < 0) {
      qvex_log(2, "parse bottom_count failed");
      return -1;
    }
    if (dr.scan("%d", &top_count) != 1 || top_count < 0) {
      qvex_log(2, "parse top_count failed");
      return -1;
    }
    const char* alias = AliasTarget(type_token);
    const char* type = alias ? alias : type_token;

    Layer* layer = create_layer_for_type(type);
    if (!layer) {
      qvex_log(2, "layer %s not exists or registered", type);
      clear();
      return -1;
    }
    layer->type = type;
    layer->name = name_token;

    for (int j = 0; j < bottom_count; j++) {
      char blob_name[256] = {0};
      if (dr.scan("%255s", blob_name) != 1) {
        qvex_log(2, "parse bottom_name failed");
        destroy_layer(layer);
        return -1;
      }
      int blob_index = find_blob_index_by_name(blob_name);
      // A name no earlier layer produced gets a blob with no producer. A later output of that name
      // makes a blob of its own, so this one has to be fed through the extractor.
      if (blob_index == -1) {
        if (d->blobs.size() >= static_cast<size_t>(blob_count)) {
          qvex_log(2, "parse bottom_name failed");
          destroy_layer(layer);
          return -1;
        }
        blob_index = static_cast<int>(d->blobs.size());
        d->blobs.emplace_back();
        d->blobs.back().name = blob_name;
      }
      // With several readers the last one stays recorded. The field is used to tell blobs that are
      // read from those that are net outputs.
      d->blobs[blob_index].consumer = i;
      layer->bottoms.push_back(blob_index);
    }
    for (int j = 0; j < top_count; j++) {
      char blob_name[256] = {0};
      if (dr.scan("%255s", blob_name) != 1 ||
          d->blobs.size() >= static_cast<size_t>(blob_count)) {
        qvex_log(2, "parse blob_name failed");
        destroy_layer(layer);
        return -1;
      }
      // An output makes a new blob even if its name exists, and a layer's inputs are resolved
      // before its outputs. A producer therefore comes earlier in the text than its readers, so
      // the walk in forward_layer cannot run in circles.
      const int blob_index = static_cast<int>(d->blobs.size());
      d->blobs.emplace_back();
      d->blobs.back().name = blob_name;
      d->blobs.back().producer = i;
      layer->tops.push_back(blob_index);
    }

    // Noted before load_param, which may change the flag; the two values are compared further
    // down.
    const bool had_device_compute = layer->support_device_compute;

    int block_length = 0;
    bool params_ok = true;
    // The parameter block is announced by its length after an equals sign, and the trailing space
    // in the format skips blanks before the block starts.
    if (dr.scan(" =%d ", &block_length) == 1) {
      if (block_length < 0) {
        qvex_log(2, "ParamDict load_param %d %s failed", i, layer->name.c_str());
        destroy_layer(layer);
        return -1;
      }
      // Read in pieces so a length the text cannot hold allocates nothing.
      size_t got = 0;
      std::string block;
      while (got < static_cast<size_t>(block_length)) {
        char piece[4096];
        const size_t want = static_cast<size_t>(block_length) - got < sizeof(piece)
                                ? static_cast<size_t>(block_length) - got
                                : sizeof(piece);
        const size_t n = dr.read(piece, want);
        block.append(piece, n);
        got += n;
        if (n < want)
          break;
      }
      if (got != static_cast<size_t>(block_length)) {
        qvex_log(2, "ParamDict load_param %d %s failed", i, layer->name.c_str());
        destroy_layer(layer);
        return -1;
      }
      const std::string text = Unscramble(block, &scramble_counter);
      const unsigned char* cursor =
          reinterpret_cast<const unsigned char*>(text.data());
      DataReaderFromMemory text_reader(cursor, text.size());
      params_ok = pd.load_param(text_reader) == 0;
    } else {
      // The dictionary is shared by the loop, so without this a layer with no block would inherit
      // the parameters of the one before.
      pd.clear();
    }
    if (!params_ok) {
      qvex_log(2, "ParamDict load_param %d %s failed", i, layer->name.c_str());
      destroy_layer(layer);
      // The null keeps later layers at the positions that blobs already name as producer or
      // consumer.
      d->layers.push_back(nullptr);
      continue;
    }

    // Shape hints: four ints (dims, w, h, c) per output.
    const Tensor hints = pd.get_array(30, Tensor());
    if (!hints.empty() && (pd.type(30) == 5 || pd.type(30) == 4 || pd.type(30) == 6)) {
      const int* v = hints.ptr<const int>();
      // Eight ints describe two outputs; leftover ints and records beyond the layer's outputs are
      // ignored.
      const size_t records = static_cast<size_t>(hints.w) / 4;
      for (size_t j = 0; j < records && j < layer->tops.size(); j++) {
        Tensor& shape = d->blobs[layer->tops[j]].shape;
        const int dims = v[j * 4];
        const int w = v[j * 4 + 1], h = v[j * 4 + 2], c = v[j * 4 + 3];
        // Other dims leave the output's shape empty, which means no hint.
        if (dims < 1 || dims > 3)
          continue;
        shape = Tensor();
        shape.dims = dims;
        shape.w = w;
        shape.h = dims >= 2 ? h : 1;
        shape.d = 1;
        shape.c = dims == 3 ? c : 1;
        shape.elemsize = 4;
        shape.elempack = 1;
        // For 3-D shapes the channel step is rounded up to 16 bytes, in floats: w = 2 and h = 3
        // give 24 bytes, (24 + 15) / 16 = 2 blocks, so a step of 8.
        shape.cstep = dims == 3
                          ? (static_cast<size_t>(shape.w) * shape.h * 4 + 15) / 16 * 4
                          : static_cast<size_t>(shape.w) * shape.h;
      }
    }
    // Filled after the hints above and before the layer's load_param, so the layer can use the
    // shapes there. Input shapes come from the hints of earlier layers.
    for (int b : layer->bottoms)
      layer->bottom_shapes.push_back(d->blobs[b].shape);
    for (int t : layer->tops)
      layer->top_shapes.push_back(d->blobs[t].shape);

    layer->featmask = pd.get_int(31, 0);

    if (layer->load_param(pd) != 0) {
      qvex_log(2, "layer load_param %d %s failed", i, layer->name.c_str());
      destroy_layer(layer);
      d->layers.push_back(nullptr);
      continue;
    }
    // This writes the net's own option, so the switch stays off for the layers that follow and for
    // later loads.
    if (layer->support_int8_storage)
      opt.use_device_compute = false;

    const Option opt1 = get_masked_option(opt, layer->featmask);
    // The layer was created able to use device compute but will not do so, through its own
    // parameters or the options. It is made again, and the new object takes over its names, blobs,
    // shapes and parameters; the old one must live until those are copied.
    if (had_device_compute &&
        !(layer->support_device_compute && opt1.use_device_compute)) {
      Layer* replacement = create_layer_for_type(type);
      if (!replacement) {
        qvex_log(2, "layer %s not exists or registered", type);
        destroy_layer(layer);
        clear();
        return -1;
      }
      replacement->type = layer->type;
      replacement->name = layer->name;
      replacement->bottoms = layer->bottoms;
      replacement->tops = layer->tops;
      replacement->bottom_shapes = layer->bottom_shapes;
      replacement->top_shapes = layer->top_shapes;
      replacement->featmask = layer->featmask;
      if (replacement->load_param(pd) != 0) {
        qvex_log(2, "layer load_param %d %s failed", i, layer->name.c_str());
        destroy_layer(replacement);
        destroy_layer(layer);
        d->layers.push_back(nullptr);
        continue;
      }
      destroy_layer(layer);
      layer = replacement;
    }
    d->layers.push_back(layer);
  }

  d->input_blob_indexes.clear();
  d->output_blob_indexes.clear();
  d->input_blob_names.clear();
  d->output_blob_names.clear();
  for (Layer* layer : d->layers) {
    // An Input layer contributes its first output. Null slots must be skipped here and in other
    // loops over the layers.
    if (layer && layer->typeindex == kLayerInput && !layer->tops.empty())
      d->input_blob_indexes.push_back(layer->tops[0]);
  }
  for (size_t i = 0; i < d->blobs.size(); i++) {
    // An output is a blob that some layer produces and none reads; blobs without a producer do not
    // count.
    if (d->blobs[i].producer != -1 && d->blobs[i].consumer == -1)
      d->output_blob_indexes.push_back(static_cast<int>(i));
  }
  // The name pointers are taken after the last blob has been added, since growth of the list could
  // move the strings.
  for (int index : d->input_blob_indexes)
    d->input_blob_names.push_back(d->blobs[index].name.c_str());
  for (int index : d->output_blob_indexes)
    d->output_blob_names.push_back(d->blobs[index].name.c_str());
  return 0;
}

int Net::load_model(const DataReader& dr) {
  if (d->layers.empty()) {
    qvex_log(2, "network graph not ready");
    return -1;
  }
  int ret = 0;
  ModelBinFromDataReader mb(dr);
  // Weights follow each other in layer order with no index, so a layer must read exactly its own
  // share. After a failure the start of the next layer's weights is unknown, and the loop stops.
  for (size_t i = 0; i < d->layers.size(); i++) {
    Layer* layer = d->layers[i];
    if (!layer) {
      qvex_log(2,
               "load_model error at layer %d, parameter file has inconsistent "
               "content.",
               static_cast<int>(i));
      ret = -1;
      break;
    }
    if (layer->load_model(mb) != 0) {
      qvex_log(2, "layer load_model %d %s failed", static_cast<int>(i),
               layer->name.c_str());
      ret = -1;
      break;
    }
    // Uses the same single 16-bit format as the extractor, so that what a layer prepares here fits
    // the tensors it receives later. The options should therefore not change between loading and
    // extraction.
    if (layer->create_pipeline(
            get_masked_option(with_one_16bit_format(opt), layer->featmask)) != 0) {
      qvex_log(2, "layer create_pipeline %d %s failed", static_cast<int>(i),
               layer->name.c_str());
      ret = -1;
      break;
    }
  }
  if (opt.use_local_pool_allocator) {
    // A pool left by an earlier load_model is kept, and an allocator set by the application takes
    // precedence.
    if (!opt.blob_allocator && !d->local_blob_allocator) {
      d->local_blob_allocator = new PoolAllocator;
      d->local_blob_allocator->set_size_compare_ratio(0.f);
    }
    if (!opt.workspace_allocator && !d->local_workspace_allocator) {
      d->local_workspace_allocator = new PoolAllocator;
      d->local_workspace_allocator->set_size_compare_ratio(0.f);
    }
  }
  return ret;
}

// Returns the net to its empty state but keeps the registered layer types, so another load_param
// can use them. Extractors made earlier must no longer run, because their layers and pools are
// gone.
void Net::clear() {
  d->blobs.clear();
  // Indexes into the blobs just dropped would name nothing.
  d->input_blob_indexes.clear();
  d->output_blob_indexes.clear();
  for (Layer* layer : d->layers) {
    if (!layer)
      continue;
    // Rebuilds the option passed to create_pipeline, which holds as long as opt has not been
    // changed since.
    if (layer->destroy_pipeline(
            get_masked_option(with_one_16bit_format(opt), layer->featmask)) != 0)
      qvex_log(2, "layer destroy_pipeline failed");
    destroy_layer(layer);
  }
  d->layers.clear();
  delete d->local_blob_allocator;
  d->local_blob_allocator = nullptr;
  delete d->local_workspace_allocator;
  d->local_workspace_allocator = nullptr;
}

Extractor Net::create_extractor() const {
  return Extractor(this, d->blobs.size());
}

// Runs the layer after whatever it depends on. For a chain A, B, C with nothing computed, C is
// pushed, finds its input missing and pushes B, which pushes A; they then run as A, B, C. Tensors
// already present, such as fed inputs, end the walk on their branch.
int Net::forward_layer(int layer_index, ExtractorPrivate& extraction) const {
  // Depth first over uncomputed producers, with an explicit stack so that a
  // long chain cannot exhaust the thread's stack.
  Tensor* const blob_mats = extraction.blob_mats.data();
  auto& stack = extraction.stack;
  stack.clear();
  stack.push_back({layer_index, 0});
  while (!stack.empty()) {
    ForwardFrame& frame = stack.back();
    const Layer* layer = frame.layer >= 0 &&
                                 static_cast<size_t>(frame.layer) < d->layers.size()
                             ? d->layers[frame.layer]
                             : nullptr;
    if (!layer)
      return -1;
    if (frame.next_bottom < layer->bottoms.size()) {
      // The position is advanced before the push below, which may move the stack's memory and
      // leave frame dangling.
      const int blob = layer->bottoms[frame.next_bottom++];
      if (blob_mats[blob].dims == 0) {
        const int producer = d->blobs[blob].producer;
        // No layer makes this blob and the caller has not fed it.
        if (producer < 0)
          return -1;
        stack.push_back({producer, 0});
      }
      continue;
    }
    // Every input has been looked at and its producer run, so the layer can run; popping it brings
    // back the layer that waits for its result.
    const int ret = run_layer(layer, blob_mats, extraction.opt);
    if (ret != 0)
      return ret;
    stack.pop_back();
  }
  return 0;
}

// Gathers converted copies of the inputs, runs the layer and stores its outputs in blob_mats. In
// light mode the inputs are released from their slots to save memory. Layers with one input and
// one output take the first branch and avoid the lists.
int Net::run_layer(const Layer* layer, Tensor* blob_mats,
                   const Option& net_opt) const {
  // The layer runs under its masked option; the tensors it is handed are in
  // the extraction's format.
  Option masked;
  if (layer->featmask != 0)
    masked = get_masked_option(net_opt, layer->featmask);
  const Option& o = layer->featmask != 0 ? masked : net_opt;
  // Working in place overwrites the input, which is acceptable only in light mode, where the input
  // is given up anyway.
  const bool inplace = o.light_mode && layer->support_inplace;
  if (layer->one_blob_only) {
    if (layer->bottoms.empty() || layer->tops.empty())
      return -1;
    const int bottom_index = layer->bottoms[0];
    const int top_index = layer->tops[0];
    Tensor& stored = blob_mats[bottom_index];
    Tensor bottom_blob;
    // A count other than 1 means that someone else holds the data, such as the caller who fed it,
    // and a null count means memory the tensor does not own, such as the weight image. Both are
    // cloned so that the in-place work does not write into them.
    if (inplace && (!stored.refcount || *stored.refcount != 1)) {
      bottom_blob = stored.clone(o.blob_allocator);
      if (bottom_blob.empty())
        bottom_blob = stored;
    } else {
      bottom_blob = stored;
    }
    convert_layout(bottom_blob, layer, net_opt, o);
    if (inplace) {
      // Dropping the slot before the call leaves the local tensor without a second holder here
      // while the layer works on it.
      if (o.light_mode)
        blob_mats[bottom_index].release();
      const int ret = layer->forward_inplace(bottom_blob, o);
      if (ret != 0)
        return ret;
      blob_mats[top_index] = bottom_blob;
    } else {
      Tensor top_blob;
      const int ret = layer->forward(bottom_blob, top_blob, o);
      if (ret != 0)
        return ret;
      // The result is stored before the input is released, and a failed layer leaves its input in
      // place.
      blob_mats[top_index] = top_blob;
      if (o.light_mode)
        blob_mats[bottom_index].release();
    }
    return 0;
  }

  ScopedBlobLists lists;
  std::vector<Tensor>& bottom_blobs = lists.bottoms;
  // The lists arrive empty but may keep capacity from an earlier run on this thread.
  bottom_blobs.resize(layer->bottoms.size());
  for (size_t i = 0; i < layer->bottoms.size(); i++) {
    Tensor& stored = blob_mats[layer->bottoms[i]];
    if (inplace && (!stored.refcount || *stored.refcount != 1)) {
      bottom_blobs[i] = stored.clone(o.blob_allocator);
      if (bottom_blobs[i].empty())
        bottom_blobs[i] = stored;
    } else {
      bottom_blobs[i] = stored;
    }
    convert_layout(bottom_blobs[i], layer, net_opt, o);
  }
  if (inplace) {
    // Released after all inputs are gathered: a layer may name the same blob twice, and releasing
    // inside the loop would leave the second entry empty.
    if (o.light_mode)
      for (int b : layer->bottoms)
        blob_mats[b].release();
    const int ret = layer->forward_inplace(bottom_blobs, o);
    if (ret != 0)
      return ret;
    // In-place results go back by position, input i becoming output i; the shorter of the two
    // lists sets the limit.
    for (size_t i = 0; i < layer->tops.size() && i < bottom_blobs.size(); i++)
      blob_mats[layer->tops[i]] = bottom_blobs[i];
    return 0;
  }
  std::vector<Tensor>& top_blobs = lists.tops;
  top_blobs.resize(layer->tops.size());
  const int ret = layer->forward(bottom_blobs, top_blobs, o);
  if (ret != 0)
    return ret;
  for (size_t i = 0; i < layer->tops.size(); i++)
    blob_mats[layer->tops[i]] = top_blobs[i];
  if (o.light_mode)
    for (int b : layer->bottoms)
      blob_mats[b].release();
  return 0;
}

// Works in three steps whose order matters: narrow single precision to the net's 16-bit format if
// the layer takes it, repack to the width the layer wants, then widen 16-bit data the layer cannot
// take. The caller's tensor is replaced by the converted one and the stored blob is not modified.
void Net::convert_layout(Tensor& bottom_blob, const Layer* layer,
                         const Option& net_opt, const Option& o) const {
  const bool fp16 = takes_fp16(layer, net_opt, o);
  const bool bf16 = takes_bf16(layer, net_opt, o);
  // Dequantize and Requantize read 32-bit integer accumulators, which must
  // not be taken for single precision and narrowed.
  const bool integer_input = layer->typeindex == kLayerDequantize ||
                             layer->typeindex == kLayerRequantize;
  if (!integer_input && bottom_blob.elempack != 0 &&
      bottom_blob.elembits() == 32) {
    if (fp16) {
      Tensor converted;
      cast_float32_to_float16(bottom_blob, converted, o);
      bottom_blob = converted;
    } else if (bf16) {
      Tensor converted;
      cast_float32_to_bfloat16(bottom_blob, converted, o);
      bottom_blob = converted;
    }
  }
  // 16-bit values that the layer does not take reach it widened: they are
  // packed for single precision, which the layer's packed paths serve.
  const bool widen = bottom_blob.elembits() == 16 && !fp16 && !bf16 &&
                     (net_opt.use_fp16_storage || net_opt.use_bf16_storage);
  int target = 1;
  if (o.use_packing_layout && layer->support_packing) {
    const int dims = bottom_blob.dims;
    // Packing groups values along the outermost axis: width for 1-D, height for 2-D, channels
    // otherwise.
    const int outer = dims == 1 ? bottom_blob.w
                                : (dims == 2 ? bottom_blob.h : bottom_blob.c);
    // Counts single values whatever the present packing: 4 channels packed by 4 count as 16. With
    // 16 values floats are packed by 4 and int8 by 8; with 12, floats still use 4 but int8 falls
    // back to 1.
    const int n = outer * bottom_blob.elempack;
    // Widening happens after repacking, so the width is chosen here as if the values were already
    // 32-bit.
    const int bits = widen ? 32 : bottom_blob.elembits();
    if (bits == 32)
      target = n % 4 == 0 ? 4 : 1;
    else if (bits == 16)
      target = n % 8 == 0 && fp16 && cpu_support_arm_fp16() &&
                       o.use_fp16_arithmetic
                   ? 8
                   : (n % 4 == 0 ? 4 : 1);
    else if (bits == 8)
      target = n % 8 == 0 ? 8 : 1;
  }
  // A layer without packing support has a target of 1, so packed data is unpacked for it.
  if (bottom_blob.elempack != target && bottom_blob.dims != 0) {
    Tensor converted;
    convert_packing(bottom_blob, converted, target, o);
    bottom_blob = converted;
    // The repacking failed and there is nothing left to widen.
    if (bottom_blob.elempack == 0)
      return;
  }
  if (widen) {
    Tensor converted;
    // At most one of the two formats is on in the extraction's option, so this flag tells how the
    // 16 bits are to be read.
    if (net_opt.use_fp16_storage)
      cast_float16_to_float32(bottom_blob, converted, o);
    else
      cast_bfloat16_to_float32(bottom_blob, converted, o);
    bottom_blob = converted;
  }
}

// A count below the net's would let a layer's blob index run past the
// tensors: the extractor always holds one per blob of the net.
Extractor::Extractor(const Net* net, size_t blob_count)
    : d(new ExtractorPrivate(net, std::max(blob_count, net->blobs().size()),
                             with_one_16bit_format(net->opt))) {}

// The moved-from extractor holds null, which its destructor may delete; its other methods use d
// unchecked and must not be called.
Extractor::Extractor(Extractor&& other) noexcept : d(other.d) {
  other.d = nullptr;
}

Extractor::~Extractor() {
  delete d;
}

void Extractor::set_blob_allocator(Allocator* allocator) {
  d->opt.blob_allocator = allocator;
}

int Extractor::input_by_index(int blob_index, const Tensor& in) {
  if (blob_index < 0 || static_cast<size_t>(blob_index) >= d->blob_mats.size())
    return -1;
  // A tensor can be fed to a blob inside the graph as well: once its dims are nonzero the walk
  // does not go past it, and the layers that lead only to it are not run.
  d->blob_mats[blob_index] = in;
  return 0;
}

int Extractor::input(const char* blob_name, const Tensor& in) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  if (index == -1) {
    qvex_log(2, "Try");
    const std::vector<int>& inputs = d->net->input_indexes();
    for (size_t i = 0; i < inputs.size(); i++)
      qvex_log(2, "    ex.input(\"%s\", in%d);",
               d->net->blobs()[inputs[i]].name.c_str(), static_cast<int>(i));
    return -1;
  }
  return input_by_index(index, in);
}

int Extractor::extract_by_index(int blob_index, Tensor& out, int type) {
  if (blob_index < 0 || static_cast<size_t>(blob_index) >= d->blob_mats.size())
    return -1;
  // Block time and denormal handling are saved, set from this extractor's option and restored at
  // the end. A return added in between would leak the settings into the caller's later work.
  const int old_block_time = get_block_time();
  set_block_time(d->opt.block_time);
  const int old_denormals = get_denormals_zero();
  set_denormals_zero(d->opt.denormals_zero);

  int ret = 0;
  const Net* net = d->net;
  // A blob that was fed or computed earlier is handed out without running anything.
  if (d->blob_mats[blob_index].dims == 0) {
    if (d->opt.use_local_pool_allocator) {
      // The net's pools are picked up at the first computation, and only where no allocator was
      // set, so set_blob_allocator has to be called before extracting.
      if (!d->opt.blob_allocator)
        d->opt.blob_allocator = net->d->local_blob_allocator;
      if (!d->opt.workspace_allocator)
        d->opt.workspace_allocator = net->d->local_workspace_allocator;
    }
    // The tensor list may be longer than the net's blobs when a larger count was asked for, so the
    // index is checked against the blobs too.
    const int producer = static_cast<size_t>(blob_index) < net->d->blobs.size()
                             ? net->d->blobs[blob_index].producer
                             : -1;
    ret = producer < 0 ? -1 : net->forward_layer(producer, *d);
  }

  // Set even when the run failed; the caller must look at the return value. The conversions below
  // replace this handle and leave the stored blob as it is.
  out = d->blob_mats[blob_index];
  // Type 0 asks for plain floats: the result is unpacked first and then cast. Other types get the
  // tensor in the form the net computed it.
  if (type == 0 && !out.empty()) {
    if (d->opt.use_packing_layout && out.elempack != 1) {
      Tensor converted;
      convert_packing(out, converted, 1, d->opt);
      out = converted;
    }
    const int bits = out.elembits();
    if (bits == 16) {
      if (d->opt.use_fp16_storage) {
        Tensor converted;
        cast_float16_to_float32(out, converted, d->opt);
        out = converted;
      } else if (d->opt.use_bf16_storage) {
        Tensor converted;
        cast_bfloat16_to_float32(out, converted, d->opt);
        out = converted;
      }
    } else if (bits == 8) {
      // Asked for floats: an int8 result would be read past its end by a
      // caller that copies floats.
      Tensor converted;
      cast_int8_to_float32(out, converted, d->opt);
      out = converted;
    }
  }
  // The pool belongs to the net and is deleted with it, so a result that lives there is copied out
  // and can outlast the net.
  if (d->opt.use_local_pool_allocator && out.allocator &&
      out.allocator == net->d->local_blob_allocator)
    out = out.clone(nullptr);

  set_block_time(old_block_time);
  set_denormals_zero(old_denormals);
  return ret;
}

int Extractor::extract(const char* blob_name, Tensor& out, int type) {
  const int index = d->net->find_blob_index_by_name(blob_name);
  // An unknown name logs ready-to-paste calls for the net's outputs, as input does for its inputs.
  if (index == -1) {
    qvex_log(2, "Try");
    const std::vector<int>& outputs = d->net->output_indexes();
    for (size_t i = 0; i < outputs.size(); i++)
      qvex_log(2, "    ex.extract(\"%s\", out%d);",
               d->net->blobs()[outputs[i]].name.c_str(), static_cast<int>(i));
    return -1;
  }
  return extract_by_index(index, out, type);
}

}  // namespace qvex
