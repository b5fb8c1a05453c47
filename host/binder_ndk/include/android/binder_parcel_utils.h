// Host implementation of the binder NDK: std::vector and parcelable helpers
// used by generated code.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <climits>
#include <string>
#include <vector>

namespace ndk {

template <typename T>
static inline bool AParcel_stdVectorAllocator(void* vectorData, int32_t length, T** outBuffer) {
    if (length < 0) return false;
    std::vector<T>* vec = static_cast<std::vector<T>*>(vectorData);
    vec->resize(static_cast<size_t>(length));
    *outBuffer = vec->data();
    return true;
}

static inline bool AParcel_stdStringAllocator(void* stringData, int32_t length, char** buffer) {
    if (length <= 0) return false;  // length counts the terminating NUL
    std::string* str = static_cast<std::string*>(stringData);
    str->resize(static_cast<size_t>(length) - 1);
    *buffer = &(*str)[0];
    return true;
}

inline binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<int32_t>& vec) {
    if (vec.size() > INT32_MAX) return STATUS_BAD_VALUE;
    return AParcel_writeInt32Array(parcel, vec.data(), static_cast<int32_t>(vec.size()));
}

inline binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<int32_t>* vec) {
    return AParcel_readInt32Array(parcel, static_cast<void*>(vec),
                                  AParcel_stdVectorAllocator<int32_t>);
}

inline binder_status_t AParcel_writeString(AParcel* parcel, const std::string& str) {
    if (str.size() > INT32_MAX) return STATUS_BAD_VALUE;
    return ::AParcel_writeString(parcel, str.c_str(), static_cast<int32_t>(str.size()));
}

inline binder_status_t AParcel_readString(const AParcel* parcel, std::string* str) {
    return ::AParcel_readString(parcel, static_cast<void*>(str), AParcel_stdStringAllocator);
}

// Parcelables: a count, then each element's own encoding.
template <typename P>
binder_status_t AParcel_writeVector(AParcel* parcel, const std::vector<P>& vec) {
    if (vec.size() > INT32_MAX) return STATUS_BAD_VALUE;
    binder_status_t status = AParcel_writeInt32(parcel, static_cast<int32_t>(vec.size()));
    for (size_t i = 0; status == STATUS_OK && i < vec.size(); i++) {
        status = vec[i].writeToParcel(parcel);
    }
    return status;
}

template <typename P>
binder_status_t AParcel_readVector(const AParcel* parcel, std::vector<P>* vec) {
    int32_t size = 0;
    binder_status_t status = AParcel_readInt32(parcel, &size);
    if (status != STATUS_OK) return status;
    if (size < 0) return STATUS_UNEXPECTED_NULL;
    // Every element takes at least four bytes: bound the allocation by what
    // is left in the parcel.
    const int32_t left = AParcel_getDataSize(parcel) - AParcel_getDataPosition(parcel);
    if (left < 0 || size > left / 4) return STATUS_BAD_VALUE;
    vec->resize(static_cast<size_t>(size));
    for (int32_t i = 0; status == STATUS_OK && i < size; i++) {
        status = (*vec)[static_cast<size_t>(i)].readFromParcel(parcel);
    }
    return status;
}

// A binder that must not be null (an AIDL IBinder that is not @nullable): a null one is
// STATUS_UNEXPECTED_NULL, written or read.
inline binder_status_t AParcel_writeRequiredStrongBinder(AParcel* parcel, const SpAIBinder& binder) {
    if (binder.get() == nullptr) return STATUS_UNEXPECTED_NULL;
    return AParcel_writeStrongBinder(parcel, binder.get());
}

inline binder_status_t AParcel_readRequiredStrongBinder(const AParcel* parcel, SpAIBinder* binder) {
    AIBinder* read = nullptr;
    const binder_status_t status = AParcel_readStrongBinder(parcel, &read);
    if (status != STATUS_OK) return status;
    if (read == nullptr) return STATUS_UNEXPECTED_NULL;
    binder->set(read);
    return STATUS_OK;
}

}  // namespace ndk
