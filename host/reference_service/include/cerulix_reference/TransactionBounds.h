#pragma once

// The largest push and the largest registration answer that a device's binder carries,
// derived from its transaction space. A process's binder buffer is 1 MB less two pages;
// oneway transactions into a process share half of it; a transaction takes its bytes
// rounded up to 8 (the spaces below are multiples of 8, so the rounding never decides).
// The bisection test over either binder (TransactionBoundsTest) finds the same figures.

#include <cstddef>

namespace zvr::cerulix::reference {

inline constexpr size_t kBinderBufferBytes = 1024 * 1024 - 2 * 4096;
inline constexpr size_t kOnewaySpaceBytes = kBinderBufferBytes / 2;

// One SchedulingConfig in an array: the non-null marker, the parcelable's size, its two
// ints and two booleans.
inline constexpr size_t kRecordBytes = 4 + 4 + 4 * 4;

// An interface token as a device writes it, at its largest (Android 11 on): the strict
// mode policy, the work source and the header word, then the descriptor as a String16
// (its length, its UTF-16 units and a terminator, padded to 4 bytes).
constexpr size_t InterfaceTokenBytes(size_t descriptorLength) {
    return 3 * 4 + 4 + ((descriptorLength + 1) * 2 + 3) / 4 * 4;
}

// IConfigChangeListener::descriptor (the generated code's is not a constant expression).
inline constexpr char kListenerDescriptor[] =
        "vendor.zamvor.hardware.cerulix.scheduling.IConfigChangeListener";

// onConfigChanged's request: the token, the array's length, the records.
inline constexpr size_t kPushOverheadBytes =
        InterfaceTokenBytes(sizeof(kListenerDescriptor) - 1) + 4;
// registerConfigListener's reply: the exception code, the array's length, the records.
inline constexpr size_t kAnswerOverheadBytes = 4 + 4;

// The largest onConfigChanged push into a process with nothing else pending.
inline constexpr size_t kLargestPushRecords =
        (kOnewaySpaceBytes - kPushOverheadBytes) / kRecordBytes;
// The largest registerConfigListener answer into a caller whose buffer is otherwise free.
inline constexpr size_t kLargestAnswerRecords =
        (kBinderBufferBytes - kAnswerOverheadBytes) / kRecordBytes;

}  // namespace zvr::cerulix::reference
