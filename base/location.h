// Location: where a task was posted, carried by every task and printed in
// diagnostics.
//
//   base::Location here = FROM_HERE;
//   here.file_name();     // "base/foo/bar.cc" (as the build spells it)
//   here.line_number();   // the line of FROM_HERE
//   here.ToString();      // "@base/foo/bar.cc:42"
//   base::Location().ToString();   // "pc:(nil)" on Linux
//
// A Location is a small value, freely copied. The file name points to a
// string literal and is never freed.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

#include "base/compiler_specific.h"

namespace base {

class Location {
 public:
  // No file, line -1, no program counter.
  Location() = default;
  Location(const char* file_name, int line_number, const void* program_counter)
      : file_name_(file_name),
        line_number_(line_number),
        program_counter_(program_counter) {}

  // A location whose program counter is the return address of this call,
  // i.e. inside the code that wrote FROM_HERE.
  static NOINLINE Location CreateFromHere(const char* file_name,
                                          int line_number);

  // The source file as the build spells it, or null.
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  // The instruction after the call that made this location, or null.
  const void* program_counter() const { return program_counter_; }

  // "@file:line" when there is a file name, otherwise "pc:" and the program
  // counter as printf's %p renders it.
  std::string ToString() const;

 private:
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace base

// The Location of the code where it is written.
#define FROM_HERE ::base::Location::CreateFromHere(__FILE__, __LINE__)

#endif  // BASE_LOCATION_H_
