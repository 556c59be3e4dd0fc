// For suites that ask the allocator for impossible sizes: under the
// sanitizers it must say no (return null) rather than abort the test. Include
// in one source of the suite.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
