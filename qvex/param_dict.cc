/*
 * Stores a layer's numbered parameters in a fixed table of tagged entries and fills that table
 * from text. load_param clears the table, then reads one id and its value per round from a
 * DataReader, picks int or float by the token's spelling and records the kind in the entry's type
 * code; the scalar and array getters test that code only against zero. Float tokens go through
 * parse_param_float and int tokens through sscanf. The table is one raw block whose entries are
 * built and destroyed by hand, and hooked_ remembers which heap must take it back.
 */
#include "qvex/param_dict.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "qvex/data_reader.h"

namespace qvex {

// Scalars live in value and arrays in array. Setting one kind leaves the other member as it was,
// so type alone tells which one is current.
struct ParamDictEntry {
  int type = 0;
  union Value {
    int i;
    float f;
  };
  Value value = {0};
  Tensor array;
};

namespace {

constexpr size_t kTableBytes = sizeof(ParamDictEntry) * QVEX_MAX_PARAM_COUNT;

// Through the runtime's hooks (pooled in steady inference); from the C++
// heap when they refuse, as every getter and setter needs the table.
ParamDictEntry* NewTable(bool* hooked) {
  void* block = qvex_malloc(kTableBytes);
  *hooked = block != nullptr;
  if (!block)
    block = ::operator new(kTableBytes);
  // The block is raw memory, so each entry is constructed in place before use; otherwise the first
  // assignment to its array would release garbage pointers.
  ParamDictEntry* entries = static_cast<ParamDictEntry*>(block);
  for (int i = 0; i < QVEX_MAX_PARAM_COUNT; i++)
    new (&entries[i]) ParamDictEntry();
  return entries;
}

}  // namespace

// hooked_ is declared before entries_, so its default of false is stored first and cannot
// overwrite what NewTable writes through the pointer.
ParamDict::ParamDict() : entries_(NewTable(&hooked_)) {}

ParamDict::~ParamDict() {
  for (int i = 0; i < QVEX_MAX_PARAM_COUNT; i++)
    entries_[i].~ParamDictEntry();
  if (hooked_)
    qvex_free(entries_);
  else
    ::operator delete(entries_);
}

int ParamDict::type(int id) const {
  return entries_[id].type;
}

int ParamDict::get_int(int id, int def) const {
  return entries_[id].type ? entries_[id].value.i : def;
}

float ParamDict::get_float(int id, float def) const {
  return entries_[id].type ? entries_[id].value.f : def;
}

Tensor ParamDict::get_array(int id, const Tensor& def) const {
  return entries_[id].type ? entries_[id].array : def;
}

void ParamDict::set_int(int id, int i) {
  entries_[id].type = 2;
  entries_[id].value.i = i;
}

void ParamDict::set_float(int id, float f) {
  entries_[id].type = 3;
  entries_[id].value.f = f;
}

void ParamDict::set_array(int id, const Tensor& v) {
  entries_[id].type = 4;
  entries_[id].array = v;
}

void ParamDict::clear() {
  for (int i = 0; i < QVEX_MAX_PARAM_COUNT; i++) {
    // The value can stay, because a zero type already sends the getters to their defaults. The
    // array is released so that its memory is not held by an unset entry.
    entries_[i].type = 0;
    entries_[i].array.release();
  }
}

bool param_value_is_float(const char* text) {
  for (int i = 0; i < 16 && text[i]; i++) {
    if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
      return true;
  }
  return false;
}

float parse_param_float(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  unsigned long long integer = 0;
  while (isdigit(static_cast<unsigned char>(*p)))
    integer = integer * 10 + static_cast<unsigned>(*p++ - '0');
  double value = static_cast<double>(integer);
  if (*p == '.') {
    p++;
    unsigned long long fraction = 0;
    double divisor = 1.0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      // For 2.25 the fraction ends at 25 and the divisor at 100, which adds 0.25.
      fraction = fraction * 10 + static_cast<unsigned>(*p++ - '0');
      divisor *= 10.0;
    }
    value += static_cast<double>(fraction) / divisor;
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    bool divide = false;
    if (*p == '+' || *p == '-') {
      divide = *p == '-';
      p++;
    }
    unsigned e = 0;
    // Bounded so that a long run of digits cannot overflow; any exponent
    // this large already gives zero or infinity.
    while (isdigit(static_cast<unsigned char>(*p))) {
      if (e < 100000)
        e = e * 10 + static_cast<unsigned>(*p - '0');
      p++;
    }
    double scale = 1.0;
    // An exponent of 10 takes one step of 1e8 and then two of 10.
    while (e >= 8) {
      scale *= 1e8;
      e -= 8;
    }
    while (e > 0) {
      scale *= 10.0;
      e--;
    }
    value = divide ? value / scale : value * scale;
  }
  // The sign is applied last, so -0.0 keeps its negative zero.
  float f = static_cast<float>(value);
  return negative ? -f : f;
}

int ParamDict::load_param(const DataReader& dr) {
  clear();
  int id = 0;
  while (dr.scan("%d=", &id) == 1) {
    // Ids from -23300 down mark arrays: -23302 becomes 2. A small negative such as -5 is not an
    // array mark and fails the range check below.
    const bool is_array = id <= -23300;
    // Offset before negating: -id overflows for the most negative int.
    if (is_array)
      id = -(id + 23300);
    if (id >= QVEX_MAX_PARAM_COUNT || id < 0) {
      qvex_log(2,
               "id < QVEX_MAX_PARAM_COUNT failed (id=%d, QVEX_MAX_PARAM_COUNT=%d)",
               id, QVEX_MAX_PARAM_COUNT);
      return -1;
    }
    ParamDictEntry& entry = entries_[id];
    if (is_array) {
      int len = 0;
      if (dr.scan("%d", &len) != 1) {
        qvex_log(2, "ParamDict read array length failed");
        return -1;
      }
      if (len < 0) {
        qvex_log(2, "ParamDict read array length failed");
        return -1;
      }
      // Elements are gathered first and the tensor sized afterwards, so a
      // count larger than the text can hold allocates nothing.
      std::vector<ParamDictEntry::Value> values;
      int type = 0;
      for (int j = 0; j < len; j++) {
        char token[16] = {0};
        // The comma belongs to the format, so an element without one fails. The width of 15 leaves
        // room for the terminating zero.
        if (dr.scan(",%15[^,\n ]", token) != 1) {
          qvex_log(2, "ParamDict read array element failed");
          return -1;
        }
        ParamDictEntry::Value v;
        if (param_value_is_float(token)) {
          v.f = parse_param_float(token);
          type = 6;
        } else {
          if (sscanf(token, "%d", &v.i) != 1) {
            qvex_log(2, "ParamDict parse array element failed");
            return -1;
          }
          type = 5;
        }
        values.push_back(v);
      }
      entry.array.create_1d(len, 4u, nullptr);
      if (len > 0) {
        if (entry.array.empty()) {
          qvex_log(2, "ParamDict read array length failed");
          return -1;
        }
        memcpy(entry.array.data, values.data(), values.size() * 4);
      }
      // The last element decides the type. With length 0 no element sets it, so the entry stays
      // unset and get_array returns its default.
      entry.type = type;
    } else {
      char token[16] = {0};
      if (dr.scan("%15s", token) != 1) {
        qvex_log(2, "ParamDict read value failed");
        return -1;
      }
      if (param_value_is_float(token)) {
        entry.value.f = parse_param_float(token);
        entry.type = 3;
      } else {
        if (sscanf(token, "%d", &entry.value.i) != 1) {
          qvex_log(2, "ParamDict parse value failed");
          return -1;
        }
        entry.type = 2;
      }
    }
  }
  return 0;
}

}  // namespace qvex
