// What the host's test images offer and what a test may ask of them.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID kHostTestProducedGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x10, 0x01}};
inline constexpr EFI_GUID kHostTestConsumedGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x10, 0x02}};
inline constexpr EFI_GUID kHostTestControlGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x10, 0x03}};
inline constexpr EFI_GUID kHostTestProducerFileGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x20, 0x01}};
inline constexpr EFI_GUID kHostTestConsumerFileGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x20, 0x02}};

// Installed by a test before dispatch to steer the images.
struct HostTestControl {
  BOOLEAN producerExits;         // the producer leaves through Exit instead of returning
  EFI_STATUS producerExitStatus;
  BOOLEAN consumerResets;        // the consumer resets the platform from its entry
};

// The producer's protocol: counters kept in the image's own globals.
struct HostTestProduced {
  UINT32(EFIAPI *EntryCount)();
  UINT32(EFIAPI *Bump)();
};

// The consumer's report, in run-time memory; its conversion results arrive at the
// virtual-address change.
struct HostTestConsumed {
  void *pool;      // points at this report
  void *own;       // points into the image's own globals
  EFI_STATUS poolStatus, ownStatus;
  UINT32 conversions;
  UINT32 producerBumps;  // what the producer's counter said when the consumer started
};

// Installed in the SMM database by the SMM test image, from inside SMM.
inline constexpr EFI_GUID kHostTestSmmReadyGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x10, 0x04}};
inline constexpr EFI_GUID kHostTestSmmFileGuid = {0x4E1A7C30, 0x5B62, 0x4D1F, {0x8A, 0x0B, 0x33, 0x71, 0xC2, 0x9D, 0x20, 0x03}};
