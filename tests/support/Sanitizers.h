#pragma once

// Whether this test program is built with the address sanitizer, whose
// shadow memory (terabytes of address space) cannot be mapped under a capped
// address space.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether it is built with the thread sanitizer, whose allocator likewise
// needs its fixed address range.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Either: the program cannot run under a capped address space.
inline constexpr bool kSanitizerNeedsAddressSpace = kAddressSanitizer || kThreadSanitizer;
