/*
 * Answers the fabric topology, resource and boot-configuration protocols from AmdFabricOptions.
 * The protocol functions are static and reach their object through current_, so Install has to
 * come before a call that needs the object, and the object installed last is the one that answers.
 * Configuration values take two steps: SetToken stages them, then Flush copies them into the
 * board's ApcbStore, which Save and Load carry in a text file.
 */
#include "host/devices/amd_fabric_services.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace host {

AmdFabricServices *AmdFabricServices::current_ = nullptr;

// Writes words that Load reads back in pairs or triples, such as "updated 1" and "type 8 128".
bool ApcbStore::Save(const std::string &path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << "updated " << (updatedLastBoot ? 1 : 0) << "\n";
  for (const auto &[type, value] : values) out << "type " << type << " " << value << "\n";
  return bool(out);
}

bool ApcbStore::Load(const std::string &path) {
  std::ifstream in(path);
  if (!in) return false;
  // Parsing fills a separate store, so a bad word further down cannot leave this one half
  // replaced.
  ApcbStore read;
  std::string word;
  while (in >> word) {
    if (word == "updated") {
      int flag = 0;
      if (!(in >> flag) || (flag != 0 && flag != 1)) return false;
      read.updatedLastBoot = flag == 1;
    } else if (word == "type") {
      UINT32 type = 0;
      UINT64 value = 0;
      if (!(in >> type >> value)) return false;
      // A type listed twice keeps its last value.
      read.values[type] = value;
    } else {
      return false;  // not ours: the store stays as it was
    }
  }
  *this = read;
  // An empty file also gets here and leaves an empty store.
  return true;
}

// Turns the stored 16 MiB units into an address: 0x80 becomes 0x80000000. A missing value, 0 or
// anything above 0xFF gives fallback, so a stored value cannot yield an address at or above 4 GB.
UINT64 ApcbStore::MmioBase(UINT64 fallback) const {
  auto it = values.find(kApcbTypeMmioBelow4GBase);
  if (it == values.end() || it->second == 0 || it->second > 0xFF) return fallback;
  return it->second << 24;
}

// Fills the four protocol tables. Entries with no implementation here share Unsupported0, cast to
// each entry's own signature, so that a caller gets EFI_UNSUPPORTED instead of meeting a null
// pointer. The store is kept by reference and must outlive this object.
AmdFabricServices::AmdFabricServices(AmdFabricOptions options, ApcbStore &apcb) : options_(std::move(options)), apcb_(apcb) {
  topology_ = {{GetSystemInfo, GetProcessorInfo, GetDieInfo, GetRootBridgeInfo}, this};
  manager_ = {GetAvailableResource, Reallocate, RestoreDefault};
  apob_ = {GetApcbInstance, GetUpdatedFlag};
  auto none = reinterpret_cast<decltype(apcbService_.SetActiveInstance)>(reinterpret_cast<void *>(&Unsupported0));
  apcbService_.SetActiveInstance = none;
  apcbService_.FlushData = Flush;
  apcbService_.UpdateCbsData = reinterpret_cast<decltype(apcbService_.UpdateCbsData)>(reinterpret_cast<void *>(&Unsupported0));
  apcbService_.GetConfigParameter = reinterpret_cast<decltype(apcbService_.GetConfigParameter)>(reinterpret_cast<void *>(&Unsupported0));
  apcbService_.SetConfigParameter = apcbService_.GetConfigParameter;
  apcbService_.GetCbsParameter = apcbService_.GetConfigParameter;
  apcbService_.SetCbsParameter = apcbService_.GetConfigParameter;
  apcbService_.GetDramPostPkgRepairEntry = reinterpret_cast<decltype(apcbService_.GetDramPostPkgRepairEntry)>(reinterpret_cast<void *>(&Unsupported0));
  apcbService_.ClearDramPostPkgRepairEntry = Unsupported0;
  apcbService_.AddDramPostPkgRepairEntry = reinterpret_cast<decltype(apcbService_.AddDramPostPkgRepairEntry)>(reinterpret_cast<void *>(&Unsupported0));
  apcbService_.RemoveDramPostPkgRepairEntry = apcbService_.AddDramPostPkgRepairEntry;
  apcbService_.SetTokenValue = SetToken;
}

EFI_STATUS AmdFabricServices::Install(EFI_BOOT_SERVICES *bs) {
  current_ = this;
  EFI_HANDLE handle = nullptr;
  // The installed interfaces are members of this object, so it must stay alive as long as drivers
  // may call them.
  return bs->InstallMultipleProtocolInterfaces(&handle, &kAmdFabricTopologyServices2Guid, &topology_.protocol, &kAmdFabricResourceManagerServicesGuid,
                                               &manager_, &kAmdApobCommonServiceGuid, &apob_, &kAmdApcbDxeServiceGuid, &apcbService_, nullptr);
}

// The pointers lead into options_.rootBridges and keep its order, so a position in the result is
// the index GetRootBridgeInfo takes.
std::vector<const FabricRootBridge *> AmdFabricServices::At(UINTN socket, UINTN die) const {
  std::vector<const FabricRootBridge *> out;
  for (const auto &rb : options_.rootBridges)
    if (rb.socket == socket && rb.die == die) out.push_back(&rb);
  return out;
}

EFI_STATUS EFIAPI AmdFabricServices::GetSystemInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *, UINTN *processors, UINTN *dies, UINTN *rootBridges) {
  const auto &o = current_->options_;
  UINT32 sockets = 0, dieCount = 0;
  for (const auto &rb : o.rootBridges) {
    // Sockets and dies are numbered from zero, so the highest number plus one is the count.
    sockets = std::max(sockets, rb.socket + 1);
    dieCount = std::max(dieCount, rb.die + 1);
  }
  if (processors) *processors = sockets;
  // Each socket counts with the largest die count found: dies 0 and 1 on socket 0 and die 0 on
  // socket 1 give 2 * 2 = 4.
  if (dies) *dies = UINTN(sockets) * dieCount;
  if (rootBridges) *rootBridges = o.rootBridges.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdFabricServices::GetProcessorInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *, UINTN socket, UINTN *dies, UINTN *rootBridges) {
  UINT32 dieCount = 0;
  UINTN count = 0;
  for (const auto &rb : current_->options_.rootBridges)
    if (rb.socket == socket) {
      dieCount = std::max(dieCount, rb.die + 1);
      ++count;
    }
  // A socket without root bridges counts as absent, and the outputs stay unwritten.
  if (count == 0) return EFI_INVALID_PARAMETER;
  if (dies) *dies = dieCount;
  if (rootBridges) *rootBridges = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdFabricServices::GetDieInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *, UINTN socket, UINTN die, UINTN *rootBridges) {
  const auto list = current_->At(socket, die);
  if (list.empty()) return EFI_INVALID_PARAMETER;
  if (rootBridges) *rootBridges = list.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdFabricServices::GetRootBridgeInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *, UINTN socket, UINTN die, UINTN index, UINTN *fabricId,
                                                       UINTN *busBase, UINTN *busLimit) {
  const auto list = current_->At(socket, die);
  // This also covers a socket and die with no root bridges, as the list is then empty.
  if (index >= list.size()) return EFI_INVALID_PARAMETER;
  if (fabricId) *fabricId = list[index]->fabricId;
  if (busBase) *busBase = list[index]->busBase;
  if (busLimit) *busLimit = list[index]->busLimit;
  return EFI_SUCCESS;
}

FABRIC_RESOURCE_FOR_EACH_RB AmdFabricServices::Windows() const {
  FABRIC_RESOURCE_FOR_EACH_RB r{};
  const auto &o = options_;
  // Root bridges beyond kMaxFabricRootBridges get no window and do not count in the split.
  const UINTN n = std::min<UINTN>(o.rootBridges.size(), kMaxFabricRootBridges);
  // Without root bridges the result stays all zero, and the division below never sees a zero
  // divisor.
  if (n == 0) return r;
  // Below ECAM, split evenly in 16 MiB steps; the rest goes to the last root bridge.
  const UINT64 span = o.mmioBelowEnd > o.mmioBase ? o.mmioBelowEnd - o.mmioBase : 0;
  // Five root bridges on the default span 0x60000000 get 0x13333333 each, rounded down to
  // 0x13000000; the last one then takes the remaining 0x14000000.
  const UINT64 share = (span / n) & ~UINT64{0xFFFFFF};
  for (UINTN k = 0; k < n; ++k) {
    const UINT64 base = o.mmioBase + k * share;
    r.Below4G[k][0] = {base, k + 1 == n ? o.mmioBelowEnd - base : share, 0xFFFFF};
    // These windows lie back to back: with the defaults, root bridge 1 starts at 0x11000000000.
    r.Above4G[k][0] = {o.above4GBase + k * o.above4GSize, o.above4GSize, 0xFFFFF};
    r.IoSize[k] = 0x1000;
  }
  r.PrimaryRbBelow4G[0] = {o.primaryExtraBase, o.primaryExtraEnd - o.primaryExtraBase, 0xFFFFF};
  return r;
}

EFI_STATUS EFIAPI AmdFabricServices::GetAvailableResource(FABRIC_RESOURCE_FOR_EACH_RB *resources) {
  if (resources == nullptr) return EFI_INVALID_PARAMETER;
  *resources = current_->Windows();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdFabricServices::Reallocate(FABRIC_RESOURCE_FOR_EACH_RB *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AmdFabricServices::RestoreDefault() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI AmdFabricServices::Unsupported0() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI AmdFabricServices::GetApcbInstance(UINT8 *instance) {
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  *instance = 0;
  return EFI_SUCCESS;
}

// Reports the flag given at construction, so a Flush during this boot does not change the answer.
EFI_STATUS EFIAPI AmdFabricServices::GetUpdatedFlag(BOOLEAN *flag) {
  if (flag == nullptr) return EFI_INVALID_PARAMETER;
  *flag = current_->options_.apobFlag ? 1 : 0;
  return EFI_SUCCESS;
}

// Only stages the value: the store sees nothing until Flush, and a second value for the same type
// replaces the first. The instance pointer must not be null, but what it points to is not read.
EFI_STATUS EFIAPI AmdFabricServices::SetToken(UINT32 type, UINT32 *instance, UINT64 *value) {
  if (instance == nullptr || value == nullptr) return EFI_INVALID_PARAMETER;
  // Type 8 is the MMIO base in 16 MiB units: it must leave room for the firmware below it.
  if (type == kApcbTypeMmioBelow4GBase && (*value == 0 || *value > 0xE0)) return EFI_INVALID_PARAMETER;
  current_->staged_[type] = *value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AmdFabricServices::Flush() {
  AmdFabricServices &s = *current_;
  // With nothing staged the store is not marked as updated and the flush is not counted.
  if (s.staged_.empty()) return EFI_SUCCESS;
  // Merges into the store, so types that were not staged keep their earlier values.
  for (const auto &[type, value] : s.staged_) s.apcb_.values[type] = value;
  s.apcb_.updatedLastBoot = true;
  s.staged_.clear();
  ++s.flushes_;
  return EFI_SUCCESS;
}

}  // namespace host
