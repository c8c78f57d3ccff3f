#pragma once

// VORN_ASAN is defined in a build under AddressSanitizer: GCC says so with
// __SANITIZE_ADDRESS__, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

// VORN_TSAN likewise under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define VORN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TSAN 1
#endif
#endif
