// ParamDict: the parameters of one layer, ids 0 to 31, each unset, an int, a
// float or an array, parsed from the layer's parameter text.
//
//   "0=1 1=2.5 -23302=2,3,4.5"
//   pd.get_int(0, 0)       // 1
//   pd.get_float(1, 0.f)   // 2.5
//   pd.get_array(2, {})    // 1-D tensor of two 4-byte slots: int 3, float 4.5
//
// Values are not converted between int and float: a float parameter must be
// written with '.', 'e' or 'E'. Ids outside 0..31 are a programming error in
// the get and set calls. Used by one thread at a time.
#ifndef QVEX_PARAM_DICT_H_
#define QVEX_PARAM_DICT_H_

#include "qvex/tensor.h"

namespace qvex {

class DataReader;

// The number of parameter ids.
constexpr int QVEX_MAX_PARAM_COUNT = 32;

struct ParamDictEntry;

class ParamDict {
 public:
  ParamDict();
  ParamDict(const ParamDict&) = delete;
  ParamDict& operator=(const ParamDict&) = delete;
  ~ParamDict();

  // The value of |id|, or |def| when unset. An entry of the other kind is
  // read bit for bit.
  int get_int(int id, int def) const;
  float get_float(int id, float def) const;
  // The array of |id| (shared), or |def|.
  Tensor get_array(int id, const Tensor& def) const;

  void set_int(int id, int i);
  void set_float(int id, float f);
  void set_array(int id, const Tensor& v);

  // Unsets every entry.
  void clear();
  // Parses the parameter text; 0, or -1 with a log line (entries parsed
  // before the error stay set).
  int load_param(const DataReader& dr);

  // Type code of |id|: 0 unset, 2 int, 3 float, 4 array set by code, 5 array
  // ending with an int, 6 array ending with a float.
  int type(int id) const;

 private:
  bool hooked_ = false;  // the table came through the runtime's hooks
  ParamDictEntry* const entries_;
};

// Whether a parameter token is a float: '.', 'e' or 'E' in its first 16
// characters.
bool param_value_is_float(const char* text);
// Parses a float independently of the locale.
float parse_param_float(const char* text);

}  // namespace qvex

#endif  // QVEX_PARAM_DICT_H_
