// Clang thread-safety annotations (-Wthread-safety). They state which mutex
// guards a member and which locks a function needs; clang checks them at
// compile time, other compilers ignore them.
#pragma once

#if defined(__clang__)
// Takes the attribute text as one argument; the macros below wrap their own arguments in it.
#define NALU_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so other compilers never look at the mutex names given as arguments, and a
// misspelt one shows up only under clang.
#define NALU_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NALU_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NALU_THREAD_ANNOTATION(scoped_lockable)
// Protects the member itself.
#define GUARDED_BY(x) NALU_THREAD_ANNOTATION(guarded_by(x))
// Protects what the pointer refers to; reading the pointer itself needs no lock.
#define PT_GUARDED_BY(x) NALU_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NALU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NALU_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NALU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NALU_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NALU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NALU_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NALU_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was obtained.
#define TRY_ACQUIRE(...) NALU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock already.
#define EXCLUDES(...) NALU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NALU_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NALU_THREAD_ANNOTATION(lock_returned(x))
// Switches the analysis off for one function's body.
#define NO_THREAD_SAFETY_ANALYSIS NALU_THREAD_ANNOTATION(no_thread_safety_analysis)
