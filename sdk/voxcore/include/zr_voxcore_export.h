// ZR_VOXCORE_EXPORT marks the functions and classes of the public interface,
// which stay visible when the SDK is linked as one dynamic library built with
// hidden visibility.
#ifndef SDK_VOXCORE_INCLUDE_ZR_VOXCORE_EXPORT_H_
#define SDK_VOXCORE_INCLUDE_ZR_VOXCORE_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define ZR_VOXCORE_EXPORT __attribute__((visibility("default")))
#else
#define ZR_VOXCORE_EXPORT
#endif

#endif  // SDK_VOXCORE_INCLUDE_ZR_VOXCORE_EXPORT_H_
