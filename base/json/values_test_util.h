// Test-only comparison of Value trees, for unit tests and fuzzers.

#ifndef BASE_JSON_VALUES_TEST_UTIL_H_
#define BASE_JSON_VALUES_TEST_UTIL_H_

#include <math.h>

#include <algorithm>

#include "base/values.h"

namespace base {

// True when |a| and |b| have the same shape, tags and payloads. Floats and
// doubles match when they differ by at most |double_tolerance|, absolute or
// relative to the larger magnitude; 0 asks for exact equality.
inline bool ValuesEquivalentForTesting(const Value& a,
                                       const Value& b,
                                       double double_tolerance = 0.0) {
  if (a.type() != b.type())
    return false;
  switch (a.type()) {
    case Value::Type::NONE:
      return true;
    case Value::Type::BOOLEAN:
      return a.GetBool() == b.GetBool();
    case Value::Type::INTEGER:
    case Value::Type::UNSIGNED_INTEGER:
    case Value::Type::INTEGER64:
    case Value::Type::UNSIGNED_INTEGER64:
      return a.GetInt64() == b.GetInt64();
    case Value::Type::FLOAT:
    case Value::Type::DOUBLE: {
      const double x = a.GetDouble();
      const double y = b.GetDouble();
      const double difference = fabs(x - y);
      return x == y || difference <= double_tolerance ||
             difference <= double_tolerance * std::max(fabs(x), fabs(y));
    }
    case Value::Type::STRING:
      return a.GetString() == b.GetString();
    case Value::Type::BINARY:
      return false;  // Nothing reads binary payloads; no test builds them.
    case Value::Type::DICTIONARY: {
      auto a_items = a.DictItems();
      auto b_items = b.DictItems();
      auto a_it = a_items.begin();
      auto b_it = b_items.begin();
      for (; a_it != a_items.end() && b_it != b_items.end(); ++a_it, ++b_it) {
        if ((*a_it).first != (*b_it).first ||
            !ValuesEquivalentForTesting((*a_it).second, (*b_it).second,
                                        double_tolerance)) {
          return false;
        }
      }
      return a_it == a_items.end() && b_it == b_items.end();
    }
    case Value::Type::LIST: {
      if (a.GetListSize() != b.GetListSize())
        return false;
      auto a_list = a.GetList();
      auto b_list = b.GetList();
      for (size_t i = 0; i < a_list.size(); ++i) {
        if (!ValuesEquivalentForTesting(a_list[i], b_list[i],
                                        double_tolerance)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace base

#endif  // BASE_JSON_VALUES_TEST_UTIL_H_
