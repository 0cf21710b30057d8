// Compiler hints shared by the base library.
#ifndef BASE_COMPILER_SPECIFIC_H_
#define BASE_COMPILER_SPECIFIC_H_

// The double negation turns x into 0 or 1, so that a pointer or a value such as 4 equals the
// expected 1.
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define NOINLINE __attribute__((noinline))
#define ALWAYS_INLINE inline __attribute__((always_inline))
#define PRINTF_FORMAT(format_param, dots_param) \
  __attribute__((format(printf, format_param, dots_param)))
#define WARN_UNUSED_RESULT __attribute__((warn_unused_result))

#endif  // BASE_COMPILER_SPECIFIC_H_
