// Status objects of the host binder.

#include <android/binder_status.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Internal.h"

AStatus* AStatus_newOk(void) {
    return new AStatus();
}

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    AStatus* status = new AStatus();
    status->exception = exception;
    if (exception == EX_TRANSACTION_FAILED) status->status = STATUS_FAILED_TRANSACTION;
    if (exception != EX_NONE && message != nullptr) status->message = message;
    return status;
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message) {
    AStatus* status = new AStatus();
    status->exception = EX_SERVICE_SPECIFIC;
    status->serviceSpecific = serviceSpecific;
    if (message != nullptr) status->message = message;
    return status;
}

AStatus* AStatus_fromStatus(binder_status_t transportStatus) {
    AStatus* status = new AStatus();
    if (transportStatus != STATUS_OK) {
        status->exception = EX_TRANSACTION_FAILED;
        status->status = transportStatus;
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
    return status->exception == EX_SERVICE_SPECIFIC ? status->serviceSpecific : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

const char* AStatus_getMessage(const AStatus* status) {
    return status->message.c_str();
}

const char* AStatus_getDescription(const AStatus* status) {
    std::string text;
    if (status->exception == EX_NONE) {
        text = "No error";
    } else {
        text = "Status(" + std::to_string(status->exception) + ")";
        if (status->exception == EX_TRANSACTION_FAILED) {
            text += ": transaction failed: " + std::to_string(status->status);
        } else if (status->exception == EX_SERVICE_SPECIFIC) {
            text += ": service-specific error " + std::to_string(status->serviceSpecific);
        }
        if (!status->message.empty()) text += ": '" + status->message + "'";
    }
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
