// The ordered table of security handlers behind EfiSecurityArch and EfiSecurity2Arch: who runs
// for which request, and in which order.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"

namespace security {

// Operation bits of a handler's mask and of a request.
inline constexpr UINT32 kSecurityVerifyImage = 0x01;
inline constexpr UINT32 kSecurityDeferImage = 0x02;
inline constexpr UINT32 kSecurityMeasureImage = 0x04;
inline constexpr UINT32 kSecurityConnectPolicy = 0x08;
inline constexpr UINT32 kSecurityAuthenticationState = 0x10;
inline constexpr UINT32 kSecurityNeedsImage = 0x80000000;
// What FileAuthentication asks of the table for every request.
inline constexpr UINT32 kSecurityAllOperations = 0x0F;

inline constexpr UINT32 kConnectPolicyMask = kSecurityVerifyImage | kSecurityConnectPolicy;            // 0x9
inline constexpr UINT32 kVerificationMask = kSecurityNeedsImage | kSecurityVerifyImage;                // 0x80000001
inline constexpr UINT32 kMeasurementMask = kSecurityNeedsImage | kSecurityMeasureImage;                // 0x80000004

using SecurityHandler = EFI_STATUS (*)(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer,
                                       UINTN fileSize, BOOLEAN bootPolicy);

struct SecurityHandlerEntry {
  UINT32 operations;
  SecurityHandler handler;
};
static_assert(sizeof(SecurityHandlerEntry) == 16);

struct SecurityHandlerTable {
  SecurityHandlerEntry *entries = nullptr;  // boot-services pool
  UINTN count = 0;
  UINTN capacity = 0;
  UINTN measurementCount = 0;  // measurement handlers, kept at the end
  UINT32 combinedMask = 0;
};

inline constexpr UINTN kSecurityHandlerGrowth = 16;

// Measurement handlers go to the end in the order they come; every other handler goes just before
// them. EFI_OUT_OF_RESOURCES (and nothing registered) when the table cannot grow.
EFI_STATUS RegisterSecurity2Handler(SecurityHandlerTable &table, SecurityHandler handler, UINT32 operations);

// Runs, in table order, each handler whose mask shares a bit with `operation` and fits the request:
// without a buffer only connect-policy and authentication-state handlers, with one only
// verification, deferral and measurement handlers. The first error is the answer.
EFI_STATUS ExecuteSecurity2Handlers(const SecurityHandlerTable &table, UINT32 operation, UINT32 authenticationStatus,
                                    const EFI_DEVICE_PATH_PROTOCOL *file, void *fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);

// Frees the entries (tests throw their tables away).
void FreeSecurityHandlerTable(SecurityHandlerTable &table);

}  // namespace security
