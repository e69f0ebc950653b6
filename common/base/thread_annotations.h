// Lock annotations for clang's -Wthread-safety; empty under other compilers.
#pragma once

#if defined(__clang__)
// Under clang each macro below becomes the attribute that -Wthread-safety checks.
#define OXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Elsewhere the macros vanish, so annotated code builds unchanged.
#define OXA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OXA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OXA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OXA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) OXA_THREAD_ANNOTATION(pt_guarded_by(x))
// These declare the order in which two mutexes must be taken, for the analysis to check.
#define ACQUIRED_BEFORE(...) OXA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OXA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OXA_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function, as CondVar's wait needs.
#define NO_THREAD_SAFETY_ANALYSIS OXA_THREAD_ANNOTATION(no_thread_safety_analysis)
