// A platform for HttpBootProvisionDxe's code: variables, the HII database with configuration
// routing, the HTTP boot driver's form on as many cards as a test adds (each behind a root port
// of its own), root bridges with their bus ranges, and SMBIOS on-board device records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/hii/config_routing.h"
#include "host/hii/hii_database.h"
#include "host/net/http_boot_config.h"
#include "host/platform.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/smbios.h"

namespace netboot::testing {

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A card at root port 0:(3 + index).1 whose secondary bus is 0x21 + index, function 1 there.
  EFI_HANDLE AddCard(UINT8 index);
  EFI_HANDLE CardHandle(size_t index) const { return cards_.at(index).handle; }
  const std::vector<UINT8> &CardPath(size_t index) const { return cards_.at(index).path; }
  static UINT16 CardLocation(UINT8 index) { return static_cast<UINT16>((0x21 + index) << 8 | 1); }
  // A package list of another form set (or of none) with a driver handle of its own.
  void AddForeignForms();
  // Root bridge PciRoot(uid) whose buses start at `bus`.
  void AddRootBridge(UINT32 uid, UINT8 bus);
  // A type-41 record: Ethernet (5) unless told otherwise, the instance, bus, device/function.
  void AddOnboardDevice(UINT8 instance, UINT16 location, UINT8 type = 5, UINT8 length = 0x0B);
  void InstallSmbios();

  std::optional<std::vector<UINT8>> Variable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  EFI_STATUS SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data);
  std::vector<UINT16> BootOrder();
  // Boot#### with a description and path MAC/IPv4/Uri(uri) of card 0 (uri empty: no URI node).
  UINT16 AddOption(UINT16 number, const std::u16string &description, const std::string &uri);
  std::u16string Description(UINT16 number);

  static std::vector<UINT8> EmptySetup();
  static void SetSlot(std::vector<UINT8> &setup, size_t index, UINT8 nic, UINT8 ipVersion, const std::u16string &description, const std::u16string &uri);
  static std::u16string SlotText(const std::vector<UINT8> &setup, size_t index, bool uri);

  host::VariableStore store;
  std::unique_ptr<host::VariableService> vars;
  std::unique_ptr<host::hii::HiiDatabase> hii;
  std::unique_ptr<host::hii::HiiConfigRouting> routing;
  std::unique_ptr<host::HostPlatform> platform;
  std::unique_ptr<host::HttpBootConfigDriver> http;
  EFI_HANDLE image = nullptr;

 private:
  struct Card {
    EFI_HANDLE handle = nullptr;
    std::vector<UINT8> path;
  };
  struct RootBridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL io{};
    UINT8 bus = 0;
    std::vector<UINT8> path;
    EFI_HANDLE handle = nullptr;
  };
  struct Smbios {
    EFI_SMBIOS_PROTOCOL protocol{};
    std::vector<std::vector<UINT8>> records;
  };
  static EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void **resources);
  static EFI_STATUS EFIAPI GetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                   EFI_HANDLE *producer);
  std::vector<Card> cards_;
  std::vector<std::unique_ptr<RootBridge>> bridges_;
  std::vector<std::vector<UINT8>> foreignPaths_;
  Smbios smbios_;
  bool smbiosInstalled_ = false;
};

}  // namespace netboot::testing
