/*
 * Captures a call site as a Location and renders it as text.
 */
#include "base/location.h"

#include <stdio.h>

namespace base {

// static
Location Location::CreateFromHere(const char* file_name, int line_number) {
  // Level 0 is this function's own return address, which lies in the caller because the function
  // is not inlined.
  return Location(file_name, line_number, __builtin_return_address(0));
}

std::string Location::ToString() const {
  if (file_name_)
    return "@" + std::string(file_name_) + ":" + std::to_string(line_number_);
  char text[32];
  snprintf(text, sizeof(text), "pc:%p", program_counter_);
  return text;
}

}  // namespace base
