// Clang thread-safety annotations. They expand to nothing on other compilers.
//
// Threading: compile-time only.
#pragma once

#if defined(__clang__)
// The one place that depends on the compiler; the macros below only name attributes.
#define MIRAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MIRAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MIRAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MIRAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MIRAVO_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) MIRAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) MIRAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) MIRAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) MIRAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MIRAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIRAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) MIRAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock, since taking a non-recursive one twice would deadlock.
#define EXCLUDES(...) MIRAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The analysis takes the lock as held after the call.
#define ASSERT_CAPABILITY(x) MIRAVO_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS MIRAVO_THREAD_ANNOTATION(no_thread_safety_analysis)
