// Everything the storage library keeps between calls, in one object per image: the ATA command
// state, the live private pass-thru instances and the storage security command records on SATA
// disks.
#pragma once

#include "storage/ata_security.h"

namespace storage {

struct AtaStorageSecurityRecord;
struct AhciPassThruInstance;

struct StorageState {
  AtaCommandState ata{};
  AhciPassThruInstance *ahciInstances = nullptr;
  AtaStorageSecurityRecord *storageSecurity = nullptr;
};

StorageState &State();

}  // namespace storage
