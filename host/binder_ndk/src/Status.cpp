// Status objects of the host binder.

#include <android/binder_status.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Internal.h"

namespace {

// An exception the binder does not know travels as EX_TRANSACTION_FAILED.
binder_exception_t KnownException(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
        case EX_SECURITY:
        case EX_BAD_PARCELABLE:
        case EX_ILLEGAL_ARGUMENT:
        case EX_NULL_POINTER:
        case EX_ILLEGAL_STATE:
        case EX_NETWORK_MAIN_THREAD:
        case EX_UNSUPPORTED_OPERATION:
        case EX_SERVICE_SPECIFIC:
        case EX_PARCELABLE:
        case EX_TRANSACTION_FAILED:
            return exception;
        default:
            return EX_TRANSACTION_FAILED;
    }
}

}  // namespace

namespace zvr::cerulix::hostbinder {

// Passes the listed statuses through and folds any other value into STATUS_UNKNOWN_ERROR. Dispatch
// applies it to what onTransact returns, and AStatus_fromStatus to its argument.
binder_status_t KnownStatus(binder_status_t status) {
    switch (status) {
        case STATUS_OK:
        case STATUS_UNKNOWN_ERROR:
        case STATUS_NO_MEMORY:
        case STATUS_INVALID_OPERATION:
        case STATUS_BAD_VALUE:
        case STATUS_BAD_TYPE:
        case STATUS_NAME_NOT_FOUND:
        case STATUS_PERMISSION_DENIED:
        case STATUS_NO_INIT:
        case STATUS_ALREADY_EXISTS:
        case STATUS_DEAD_OBJECT:
        case STATUS_FAILED_TRANSACTION:
        case STATUS_BAD_INDEX:
        case STATUS_NOT_ENOUGH_DATA:
        case STATUS_WOULD_BLOCK:
        case STATUS_TIMED_OUT:
        case STATUS_UNKNOWN_TRANSACTION:
        case STATUS_FDS_NOT_ALLOWED:
        case STATUS_UNEXPECTED_NULL:
            return status;
        default:
            return STATUS_UNKNOWN_ERROR;
    }
}

}  // namespace zvr::cerulix::hostbinder

AStatus* AStatus_newOk(void) {
    return new AStatus();
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

// The caller owns the result and frees it with AStatus_delete. EX_NONE gives an ok status, and a
// message passed with it is dropped.
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    AStatus* status = new AStatus();
    status->exception = KnownException(exception);
    // Tests the mapped exception, so an unknown code such as 42 also gets
    // STATUS_FAILED_TRANSACTION, which AStatus_getStatus then reports.
    if (status->exception == EX_TRANSACTION_FAILED) status->status = STATUS_FAILED_TRANSACTION;
    if (status->exception != EX_NONE && message != nullptr) status->message = message;
    return status;
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

// The exception is set whatever the error value, so even a service-specific error of 0 is not ok;
// callers must ask AStatus_isOk rather than compare the error with 0.
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    AStatus* status = new AStatus();
    status->exception = EX_SERVICE_SPECIFIC;
    status->serviceSpecific = serviceSpecific;
    if (message != nullptr) status->message = message;
    return status;
}

AStatus* AStatus_fromStatus(binder_status_t transportStatus) {
    AStatus* status = new AStatus();
    // STATUS_OK leaves the new object as AStatus_newOk makes it; anything else becomes a
    // transaction failure that carries the status.
    if (transportStatus != STATUS_OK) {
        status->exception = EX_TRANSACTION_FAILED;
        status->status = zvr::cerulix::hostbinder::KnownStatus(transportStatus);
    }
    return status;
}

bool AStatus_isOk(const AStatus* status) {
    return status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    // The 0 returned for other exceptions can also be a real service-specific value, so the
    // exception code has to be checked to tell them apart.
    return status->exception == EX_SERVICE_SPECIFIC ? status->serviceSpecific : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    // STATUS_OK here means only that the transaction did not fail: a status with EX_SECURITY
    // returns it too, though AStatus_isOk is false.
    return status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) {
    // The pointer belongs to the status and is valid only until AStatus_delete; without a message
    // it is an empty string, not null.
    return status->message.c_str();
}

// Builds a new string on each call, which the caller releases with AStatus_deleteDescription and
// which outlives the status.
const char* AStatus_getDescription(const AStatus* status) {
    std::string text;
    if (status->exception == EX_NONE) {
        text = "No error";
    } else {
        // Parts are appended in order: service-specific error 5 with the message "busy" reads
        // "Status(-8): service-specific error 5: 'busy'".
        text = "Status(" + std::to_string(status->exception) + ")";
        if (status->exception == EX_TRANSACTION_FAILED) {
            text += ": transaction failed: " + std::to_string(status->status);
        } else if (status->exception == EX_SERVICE_SPECIFIC) {
            text += ": service-specific error " + std::to_string(status->serviceSpecific);
        }
        if (!status->message.empty()) text += ": '" + status->message + "'";
    }
    // Allocated with malloc to match the free in AStatus_deleteDescription; the extra byte holds
    // the terminator, which the memcpy copies along.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void AStatus_deleteDescription(const char* description) {
    std::free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    delete status;
}
