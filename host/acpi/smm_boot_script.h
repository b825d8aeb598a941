// The SMM side of the PCI host bridge's resume records: a handler for messages under their header
// GUID, each naming a record buffer outside SMRAM, whose records go to the S3 recorder until the
// closing record; and the protocol whose installation tells the host bridge that SMM takes them.
#pragma once

#include "host/acpi/s3_save_state.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"

namespace host {

class SmmBootScriptConsumer {
 public:
  SmmBootScriptConsumer(S3SaveStateRecorder &recorder, SmmCore &smm, PhysicalMemory &memory);
  ~SmmBootScriptConsumer();
  SmmBootScriptConsumer(const SmmBootScriptConsumer &) = delete;
  SmmBootScriptConsumer &operator=(const SmmBootScriptConsumer &) = delete;

  // Registers the handler in SMM and installs the ready protocol in DXE.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  bool Closed() const { return closed_; }
  int Refused() const { return refused_; }

 private:
  static EFI_STATUS EFIAPI Handler(EFI_HANDLE, const void *, void *commBuffer, UINTN *commBufferSize);
  static SmmBootScriptConsumer *current_;
  S3SaveStateRecorder &recorder_;
  SmmCore &smm_;
  PhysicalMemory &memory_;
  EFI_HANDLE dispatch_ = nullptr;
  bool closed_ = false;
  int refused_ = 0;
  UINT8 readyInterface_ = 0;
};

}  // namespace host
