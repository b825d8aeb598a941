// Everything the storage library keeps between calls, in one object per image: the ATA command
// state and the list of storage security command records on SATA disks.
#pragma once

#include "storage/ata_security.h"

namespace storage {

struct AtaStorageSecurityRecord;

struct StorageState {
  AtaCommandState ata{};
  AtaStorageSecurityRecord *storageSecurity = nullptr;
};

StorageState &State();

}  // namespace storage
