// Parcels of the host binder.
//
// Layout: little-endian 32-bit words; 64-bit values take two words; a string
// or array is its length followed by its elements, padded to four bytes; a
// binder object is a word 0 (null) or 1 followed by its index in the
// parcel's object table, which holds a strong reference to it. Strings are UTF-8 here;
// the room a parcel takes is counted as the wire has them (see RoomOf).
//
// A parcel holds at most what one transaction can carry: a write that would take it past
// that fails with STATUS_FAILED_TRANSACTION, as the transaction would on a device, and
// allocates nothing. A null parcel, value or allocator gives STATUS_UNEXPECTED_NULL.

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "Internal.h"
#include "Process.h"

namespace {

using zvr::cerulix::hostbinder::kMaxTransactionSize;

size_t Padded(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

size_t Left(const AParcel* parcel) {
    return parcel->pos < parcel->data.size() ? parcel->data.size() - parcel->pos : 0;
}

binder_status_t WriteBytes(AParcel* parcel, const void* bytes, size_t n) {
    if (parcel == nullptr || (bytes == nullptr && n > 0)) return STATUS_UNEXPECTED_NULL;
    const size_t padded = Padded(n);
    if (parcel->pos > kMaxTransactionSize || padded > kMaxTransactionSize - parcel->pos) {
        return STATUS_FAILED_TRANSACTION;
    }
    if (parcel->pos + padded > parcel->data.size()) parcel->data.resize(parcel->pos + padded);
    if (n > 0) std::memcpy(parcel->data.data() + parcel->pos, bytes, n);
    if (padded > n) std::memset(parcel->data.data() + parcel->pos + n, 0, padded - n);
    parcel->pos += padded;
    return STATUS_OK;
}

binder_status_t ReadBytes(const AParcel* parcel, void* bytes, size_t n) {
    if (parcel == nullptr || (bytes == nullptr && n > 0)) return STATUS_UNEXPECTED_NULL;
    const size_t padded = Padded(n);
    if (padded > Left(parcel)) return STATUS_NOT_ENOUGH_DATA;
    if (n > 0) std::memcpy(bytes, parcel->data.data() + parcel->pos, n);
    parcel->pos += padded;
    return STATUS_OK;
}

// A word or two, the bulk of every parcel: stored in place, byte by byte in the parcel's
// little-endian order, while the buffer has room (it doubles as it grows), so that a long
// list costs a store per word and calls the allocator a few times only.
template <typename T>
binder_status_t WriteValue(AParcel* parcel, T value) {
    static_assert(std::is_integral_v<T> && sizeof(T) % 4 == 0, "whole words");
    if (parcel == nullptr || parcel->pos > parcel->data.size() ||
        parcel->pos + sizeof(T) > std::min(parcel->data.capacity(), kMaxTransactionSize)) {
        return WriteBytes(parcel, &value, sizeof(value));
    }
    uint8_t* bytes = parcel->data.FillTo(parcel->pos + sizeof(T)) + parcel->pos;
    const auto word = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    parcel->pos += sizeof(T);
    return STATUS_OK;
}

template <typename T>
binder_status_t ReadValue(const AParcel* parcel, T* value) {
    return ReadBytes(parcel, value, sizeof(*value));
}

// Reads a length word for `elementSize`-byte elements: -1 (null), or a
// length whose elements fit in what is left of the parcel.
binder_status_t ReadLength(const AParcel* parcel, size_t elementSize, int32_t* length) {
    binder_status_t status = ReadValue(parcel, length);
    if (status != STATUS_OK) return status;
    if (*length < -1) return STATUS_BAD_VALUE;
    if (*length > 0 && static_cast<size_t>(*length) > Left(parcel) / elementSize) {
        return STATUS_BAD_VALUE;
    }
    return STATUS_OK;
}

// A null binder reads as null and STATUS_OK.
binder_status_t ReadBinder(const AParcel* parcel, AIBinder** binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t kind = 0;
    binder_status_t status = ReadValue(parcel, &kind);
    if (status != STATUS_OK) return status;
    if (kind == 0) {
        *binder = nullptr;
        return STATUS_OK;
    }
    if (kind != 1) return STATUS_BAD_TYPE;
    uint32_t index = 0;
    status = ReadValue(parcel, &index);
    if (status != STATUS_OK) return status;
    if (index >= parcel->objects.size()) return STATUS_BAD_VALUE;
    // The receiving side always sees a proxy of the object, its process's own.
    *binder = zvr::cerulix::hostbinder::ProxyFor(
            zvr::cerulix::hostbinder::CurrentProcess(),
            zvr::cerulix::hostbinder::LocalOf(parcel->objects[index].binder));
    return *binder != nullptr ? STATUS_OK : STATUS_DEAD_OBJECT;
}

// Reads a string written by AParcel_writeString into `out`; -1 is null.
binder_status_t ReadStringInto(const AParcel* parcel, std::string* out, bool* isNull) {
    int32_t length = 0;
    binder_status_t status = ReadLength(parcel, 1, &length);
    if (status != STATUS_OK) return status;
    *isNull = length < 0;
    if (length < 0) return STATUS_OK;
    if (Padded(static_cast<size_t>(length) + 1) > Left(parcel)) return STATUS_NOT_ENOUGH_DATA;
    out->assign(reinterpret_cast<const char*>(parcel->data.data() + parcel->pos),
                static_cast<size_t>(length));
    parcel->pos += Padded(static_cast<size_t>(length) + 1);
    return STATUS_OK;
}

// Whether `n` bytes are UTF-8 as a device's binder takes it: each lead byte announces a
// sequence of 1 to 4 bytes, and the sequences add up to `n`. As there, the bytes after a
// lead byte are not checked to be continuation bytes.
bool IsUtf8(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t lead = bytes[i];
        const size_t length = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (length > n - i) return false;
        i += length;
    }
    return true;
}

// The UTF-16 units of `n` bytes of whole UTF-8 sequences: one per sequence, two for a
// four-byte one.
size_t Utf16Units(const uint8_t* bytes, size_t n) {
    size_t units = 0;
    for (size_t i = 0; i < n; ++i) {
        if ((bytes[i] & 0xc0) != 0x80) units += (bytes[i] & 0xf8) == 0xf0 ? 2 : 1;
    }
    return units;
}

// A device's wire carries each binder object, null or not, as a 24-byte flat object and a
// stability word.
constexpr ptrdiff_t kWireObjectBytes = 24 + 4;

}  // namespace

void ParcelData::resize(size_t size) {
    if (size > capacity()) {
        const size_t grown = std::max(size, 2 * capacity());
        uint8_t* heap = new uint8_t[grown];
        std::memcpy(heap, data(), mSize);
        delete[] mHeap;
        mHeap = heap;
        mCapacity = static_cast<uint32_t>(grown);
    }
    if (size > mSize) std::memset(data() + mSize, 0, size - mSize);
    mSize = static_cast<uint32_t>(size);
}

void ParcelData::append(const uint8_t* bytes, size_t n) {
    const size_t start = mSize;
    resize(mSize + n);
    if (n > 0) std::memcpy(data() + start, bytes, n);
}

AParcel::~AParcel() {
    zvr::cerulix::hostbinder::ReleaseCharge(this);
    for (ParcelObject& object : objects) AIBinder_decStrong(object.binder);
}

namespace {

// Parcels deleted on this thread, kept with their buffers for the next ones it creates:
// a transaction makes two and deletes two, and the host binder passes them between
// threads, so each thread's cache refills from the parcels it receives. Trivially
// destructible, so that parcels made and deleted after the thread's destructors ran
// (exit handlers on the main thread) still work: they then bypass the cache.
struct ParcelCache {
    static constexpr size_t kSize = 8;
    AParcel* parcels[kSize];
    size_t count;
    bool closed;
};

thread_local ParcelCache tParcels;

// Empties and closes the cache when its thread ends.
struct ParcelCacheCloser {
    ~ParcelCacheCloser() {
        tParcels.closed = true;
        while (tParcels.count > 0) delete tParcels.parcels[--tParcels.count];
    }
    void Arm() {}
};

thread_local ParcelCacheCloser tParcelsCloser;

AParcel* TakeParcel() {
    return tParcels.count > 0 ? tParcels.parcels[--tParcels.count] : new AParcel();
}

void GiveParcel(AParcel* parcel) {
    // A large buffer is not kept: a thread would hold on to it for good.
    constexpr size_t kLargestKept = 4096;
    if (zvr::cerulix::hostbinder::kExactLifetimes || tParcels.closed ||
        tParcels.count == ParcelCache::kSize || parcel->data.capacity() > kLargestKept) {
        delete parcel;
        return;
    }
    tParcelsCloser.Arm();
    AParcel_reset(parcel);
    parcel->preparedFor = nullptr;
    parcel->headerBytes = 0;
    tParcels.parcels[tParcels.count++] = parcel;
}

}  // namespace

AParcel* AParcel_create(void) {
    return TakeParcel();
}

void AParcel_delete(AParcel* parcel) {
    if (parcel == nullptr) return;
    zvr::cerulix::hostbinder::ReleaseCharge(parcel);
    GiveParcel(parcel);
}

void AParcel_reset(AParcel* parcel) {
    if (parcel == nullptr) return;
    zvr::cerulix::hostbinder::ReleaseCharge(parcel);
    for (ParcelObject& object : parcel->objects) AIBinder_decStrong(object.binder);
    parcel->objects.clear();
    parcel->data.clear();
    parcel->pos = 0;
    parcel->wireExtra = 0;
}

binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (position < 0) return STATUS_BAD_VALUE;
    // A position past the end is kept; reads from there fail.
    parcel->pos = static_cast<size_t>(position);
    return STATUS_OK;
}

int32_t AParcel_getDataPosition(const AParcel* parcel) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return static_cast<int32_t>(parcel->pos);
}

int32_t AParcel_getDataSize(const AParcel* parcel) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    return static_cast<int32_t>(parcel->data.size());
}

binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    if (!parcel->objects.empty()) return STATUS_INVALID_OPERATION;
    if (start > parcel->data.size() || len > parcel->data.size() - start) return STATUS_BAD_VALUE;
    if (len > 0) std::memcpy(buffer, parcel->data.data() + start, len);
    return STATUS_OK;
}

binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len) {
    if (parcel == nullptr || (buffer == nullptr && len > 0)) return STATUS_UNEXPECTED_NULL;
    if (len > kMaxTransactionSize) return STATUS_FAILED_TRANSACTION;
    // The bytes replace what the parcel held, its objects too.
    for (ParcelObject& object : parcel->objects) AIBinder_decStrong(object.binder);
    parcel->objects.clear();
    parcel->data.clear();
    parcel->data.append(buffer, len);
    // As on a device, the position is left at the end.
    parcel->pos = len;
    parcel->wireExtra = 0;
    return STATUS_OK;
}

binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (binder == nullptr) {
        const binder_status_t status = WriteValue<int32_t>(parcel, 0);
        if (status == STATUS_OK) parcel->wireExtra += kWireObjectBytes - 4;
        return status;
    }
    if (parcel->objects.size() >= UINT32_MAX) return STATUS_NO_MEMORY;
    binder_status_t status = WriteValue<int32_t>(parcel, 1);
    if (status == STATUS_OK) {
        status = WriteValue<uint32_t>(parcel, static_cast<uint32_t>(parcel->objects.size()));
    }
    if (status == STATUS_OK) {
        AIBinder_incStrong(binder);
        parcel->objects.push_back(ParcelObject{binder});
        parcel->wireExtra += kWireObjectBytes - 8;
    }
    return status;
}

binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder) {
    return ReadBinder(parcel, binder);
}

binder_status_t AParcel_readNullableStrongBinder(const AParcel* parcel, AIBinder** binder) {
    return ReadBinder(parcel, binder);
}

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status) {
    if (parcel == nullptr || status == nullptr) return STATUS_UNEXPECTED_NULL;
    // A transport failure is not written: it becomes the result of the
    // transaction itself, as it would on the device.
    if (status->exception == EX_TRANSACTION_FAILED) return status->status;
    binder_status_t ret = WriteValue<int32_t>(parcel, status->exception);
    if (ret != STATUS_OK || status->exception == EX_NONE) return ret;
    ret = AParcel_writeString(parcel, status->message.c_str(),
                              static_cast<int32_t>(status->message.size()));
    if (ret == STATUS_OK && status->exception == EX_SERVICE_SPECIFIC) {
        ret = WriteValue<int32_t>(parcel, status->serviceSpecific);
    }
    return ret;
}

binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status) {
    if (status == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t exception = 0;
    binder_status_t ret = ReadValue(parcel, &exception);
    if (ret != STATUS_OK) return ret;
    if (exception == EX_NONE) {
        *status = AStatus_newOk();
        return STATUS_OK;
    }
    if (exception == EX_TRANSACTION_FAILED) return STATUS_BAD_VALUE;
    std::string message;
    bool isNull = false;
    ret = ReadStringInto(parcel, &message, &isNull);
    int32_t serviceSpecific = 0;
    if (ret == STATUS_OK && exception == EX_SERVICE_SPECIFIC) {
        ret = ReadValue(parcel, &serviceSpecific);
    }
    if (ret != STATUS_OK) return ret;
    AStatus* result = new AStatus();
    result->exception = exception;
    result->serviceSpecific = serviceSpecific;
    result->message = std::move(message);
    *status = result;
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeUint32(AParcel* parcel, uint32_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeInt64(AParcel* parcel, int64_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeUint64(AParcel* parcel, uint64_t value) {
    return WriteValue(parcel, value);
}
binder_status_t AParcel_writeBool(AParcel* parcel, bool value) {
    return WriteValue<int32_t>(parcel, value ? 1 : 0);
}
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readUint32(const AParcel* parcel, uint32_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readInt64(const AParcel* parcel, int64_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readUint64(const AParcel* parcel, uint64_t* value) {
    return ReadValue(parcel, value);
}
binder_status_t AParcel_readBool(const AParcel* parcel, bool* value) {
    if (value == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t word = 0;
    binder_status_t status = ReadValue(parcel, &word);
    if (status == STATUS_OK) *value = word != 0;
    return status;
}

binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    // Null and -1 go together; the bytes must be UTF-8.
    if (string == nullptr || length == -1) {
        return string == nullptr && length == -1 ? WriteValue<int32_t>(parcel, -1)
                                                 : STATUS_BAD_VALUE;
    }
    if (length < 0) return STATUS_BAD_VALUE;
    if (!IsUtf8(reinterpret_cast<const uint8_t*>(string), static_cast<size_t>(length))) {
        return STATUS_BAD_VALUE;
    }
    binder_status_t status = WriteValue<int32_t>(parcel, length);
    if (status != STATUS_OK) return status;
    // The bytes and a terminating NUL, padded.
    status = WriteBytes(parcel, string, static_cast<size_t>(length));
    if (status == STATUS_OK && Padded(static_cast<size_t>(length)) == static_cast<size_t>(length)) {
        status = WriteValue<int32_t>(parcel, 0);
    }
    if (status == STATUS_OK) {
        const size_t units =
                Utf16Units(reinterpret_cast<const uint8_t*>(string), static_cast<size_t>(length));
        parcel->wireExtra +=
                static_cast<ptrdiff_t>(zvr::cerulix::hostbinder::WireStringBytes(units)) -
                static_cast<ptrdiff_t>(4 + Padded(static_cast<size_t>(length) + 1));
    }
    return status;
}

binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    std::string value;
    bool isNull = false;
    const size_t start = parcel->pos;
    binder_status_t status = ReadStringInto(parcel, &value, &isNull);
    if (status != STATUS_OK) {
        parcel->pos = start;
        return status;
    }
    char* buffer = nullptr;
    if (isNull) {
        return allocator(stringData, -1, &buffer) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    }
    if (value.size() >= INT32_MAX ||
        !allocator(stringData, static_cast<int32_t>(value.size() + 1), &buffer) ||
        buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return STATUS_OK;
}

binder_status_t AParcel_writeInt32Array(AParcel* parcel, const int32_t* arrayData, int32_t length) {
    if (parcel == nullptr) return STATUS_UNEXPECTED_NULL;
    if (arrayData == nullptr && length > 0) return STATUS_UNEXPECTED_NULL;
    if (length < -1 || (length == -1 && arrayData != nullptr)) return STATUS_BAD_VALUE;
    binder_status_t status = WriteValue<int32_t>(parcel, length);
    if (status != STATUS_OK || length <= 0) return status;
    // Bounded before multiplying: with a 32-bit size_t the byte count could wrap.
    if (static_cast<size_t>(length) > kMaxTransactionSize / sizeof(int32_t)) {
        return STATUS_FAILED_TRANSACTION;
    }
    return WriteBytes(parcel, arrayData, static_cast<size_t>(length) * sizeof(int32_t));
}

binder_status_t AParcel_readInt32Array(const AParcel* parcel, void* arrayData,
                                       AParcel_int32ArrayAllocator allocator) {
    if (parcel == nullptr || allocator == nullptr) return STATUS_UNEXPECTED_NULL;
    int32_t length = 0;
    binder_status_t status = ReadLength(parcel, sizeof(int32_t), &length);
    if (status != STATUS_OK) return status;
    int32_t* buffer = nullptr;
    if (length < 0) {
        return allocator(arrayData, -1, &buffer) ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    }
    if (!allocator(arrayData, length, &buffer)) return STATUS_NO_MEMORY;
    if (length == 0) return STATUS_OK;
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    return ReadBytes(parcel, buffer, static_cast<size_t>(length) * sizeof(int32_t));
}
