#pragma once

// Lock annotations for clang's -Wthread-safety.
//
// The platform header annotates android::base::ScopedLockAssertion against std::mutex,
// which libstdc++ does not mark as a capability; clang then warns inside that header.
// GCC knows none of these attributes and warns at every use, so there they expand to
// nothing: the analysis is clang's alone.

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-attributes"
#include <android-base/thread_annotations.h>
#pragma clang diagnostic pop
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <android-base/thread_annotations.h>
#pragma GCC diagnostic pop
#undef THREAD_ANNOTATION_ATTRIBUTE__
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif
