// SmmCoreServices: what the platform's SMM core carries beside itself - the check of buffers that
// reach SMM from outside, the software-SMI mailbox with its ACPI table, the table of buffers for
// ordinary SMM communication, the timing service and the hook around every SMI's dispatch. All of
// it is one state per image.
#pragma once

#include <array>

#include "smm/buffer_check.h"
#include "smm/platform_hook.h"
#include "smm/smm_mailbox.h"
#include "smm/timing_service.h"
#include "uefi/acpi.h"
#include "uefi/smm.h"
#include "uefi/system_table.h"

namespace smm {

// The identity written into the mailbox's table where the platform's PCD tokens set none.
struct AcpiOemDefaults {
  std::array<UINT8, 6> oemId{{'Q', 'E', 'L', 'V', 'A', 'R'}};
  UINT64 oemTableId = 0x2020524156524C51ull;  // "QLRVAR  "
  UINT32 oemRevision = 1;
  UINT32 creatorId = 0x204C4551;  // "QEL "
};

struct RegionTableState {
  void *table = nullptr;  // the configuration table (reserved pool)
  EFI_PHYSICAL_ADDRESS pages = 0;
};

struct SmmCoreServices {
  EFI_SYSTEM_TABLE *systemTable = nullptr;
  EFI_BOOT_SERVICES *bootServices = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  AcpiOemDefaults acpiOem;
  RegionTableState region;
  BufferCheckState check;
  MailboxState mailbox;
  TimingState timing;
  PlatformHookState hook;
};

// Takes the identity from the platform's PCD protocol where it sets one.
void ReadAcpiOemIdentity(EFI_BOOT_SERVICES *bootServices, AcpiOemDefaults &oem);

// The image's one instance. Tests reset it with `State() = SmmCoreServices{}` between boards.
SmmCoreServices &State();

// The start of the services, inside SMM with boot services still there: the communication region
// table, then the buffer check (which arms the mailbox), the timing service and the dispatch hook.
// Only the buffer check's failure fails the start, and then nothing is left installed: the timing
// service and the hook serve without it, and the drivers that need the check go without those.
EFI_STATUS SmmCoreServicesStart(EFI_SYSTEM_TABLE *systemTable, EFI_SMM_SYSTEM_TABLE2 *smst);
// Undoes the buffer check, the mailbox, the timing service and the hook when the SMM core's own
// start fails after them.
void SmmCoreServicesStop();

// The PI SMM communication region table: 4 reserved pages that DXE drivers may use as MM
// Communicate buffers. Without the pages no table exists; the result is informational.
EFI_STATUS InstallCommunicationRegionTable();

}  // namespace smm
