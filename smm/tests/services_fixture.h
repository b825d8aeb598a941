// A board for the SMM platform services: firmware memory and SMRAM, the host SMM core connected to
// a small DXE side, and the ACPI table service, with SmmCoreServices started inside SMM.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "host/acpi/acpi_tables.h"
#include "host/core/clock.h"
#include "host/io/io_bus.h"
#include "host/memory/address_map.h"
#include "host/memory/physical_memory.h"
#include "host/smm/smm_core.h"
#include "smm/smm_core_services.h"
#include "smm/tests/dxe_standin.h"

namespace smmtest {

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    smm::State() = smm::SmmCoreServices{};
  }
  ~ServicesTest() override { smm::State() = smm::SmmCoreServices{}; }

  // Connects the SMM core and publishes the ACPI table service; `start` then starts the services.
  void SetUp() override {
    ASSERT_EQ(core.ConnectDxe(dxe.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(acpi.Publish(dxe.BootServices()), EFI_SUCCESS);
    if (startInSetUp) {
      ASSERT_EQ(Start(), EFI_SUCCESS);
    }
  }

  EFI_STATUS Start() {
    return core.EnterSmm([&] { return smm::SmmCoreServicesStart(dxe.SystemTable(), core.Smst()); });
  }
  template <typename F>
  auto InSmm(F &&f) {
    return core.EnterSmm(std::forward<F>(f));
  }
  EFI_STATUS CheckMemory(UINT64 buffer, UINT64 length) {
    return InSmm([&] { return smm::CheckMemoryBuffer(buffer, length); });
  }
  EFI_STATUS CheckMmio(UINT64 buffer, UINT64 length) {
    return InSmm([&] { return smm::CheckMmioBuffer(buffer, length); });
  }
  EFI_STATUS CheckSmram(UINT64 buffer, UINT64 length) {
    return InSmm([&] { return smm::CheckSmramBuffer(buffer, length); });
  }
  void *SmmProtocol(const EFI_GUID &guid) {
    return InSmm([&]() -> void * {
      void *interface = nullptr;
      return core.Smst()->SmmLocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? interface : nullptr;
    });
  }
  UINT64 Allocate(EFI_MEMORY_TYPE type, UINTN pages) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(arena.AllocatePages(AllocateAnyPages, type, pages, &address), EFI_SUCCESS);
    return address;
  }

  bool startInSetUp = true;
  host::PhysicalMemory arena{host::kArenaBase, 64ull << 20, "arena"};
  host::PhysicalMemory smram{host::kSmramBase, host::kSmramSize, "smram"};
  host::IoBus io;
  host::Clock clock;
  host::SmmCore core{smram, &arena, io, clock};
  DxeStandin dxe{arena};
  host::AcpiTableService acpi{arena};
};

}  // namespace smmtest
