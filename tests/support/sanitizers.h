// VEXA_TEST_ASAN is defined when the test is built with AddressSanitizer,
// whose own address-space reservations make memory limits meaningless.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_ASAN 1
#endif
#endif
