// A signature service started on a test pool, with a HOB list of the test's making.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/digital_signature.h"
#include "pkcs7_vectors.h"
#include "test_support.h"
#include "uefi/hob.h"

namespace crypto::test {

// The pool the service allocates from: malloc, with every live buffer known, and failures on
// request.
class TestPool {
 public:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (failures_ > 0) {
      --failures_;
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = std::malloc(size != 0 ? size : 1);
    Live()[*buffer] = {type, size};
    return EFI_SUCCESS;
  }
  static void Free(void *buffer) {
    if (Live().erase(buffer) != 0) std::free(buffer);
  }
  static void FreeAll() {
    for (auto &entry : Live()) std::free(entry.first);
    Live().clear();
    failures_ = 0;
  }
  static void FailNext(int count) { failures_ = count; }
  struct Allocation {
    EFI_MEMORY_TYPE type;
    UINTN size;
  };
  static std::map<void *, Allocation> &Live() {
    static std::map<void *, Allocation> live;
    return live;
  }

 private:
  static inline int failures_ = 0;
};

// A HOB list as the pre-DXE phase leaves it: the hand-off table, any HOBs, the end HOB.
class HobList {
 public:
  HobList &Add(UINT16 type, const Bytes &body, std::optional<UINT16> length = std::nullopt) {
    const UINTN size = 8 + body.size();
    Bytes hob(size + (8 - size % 8) % 8, 0);
    const UINT16 hobLength = length.value_or(UINT16(hob.size()));
    std::memcpy(hob.data(), &type, 2);
    std::memcpy(hob.data() + 2, &hobLength, 2);
    std::memcpy(hob.data() + 8, body.data(), body.size());
    hobs_.insert(hobs_.end(), hob.begin(), hob.end());
    return *this;
  }
  // The platform key HOB: key type, eight bytes not read, the size, the key.
  HobList &AddPlatformKey(const EFI_GUID &keyType, const Bytes &key, std::optional<UINT32> size = std::nullopt,
                          std::optional<UINT16> length = std::nullopt) {
    Bytes body(16 + 16 + 8 + 4);
    std::memcpy(body.data(), &kPlatformKeyHobGuid, 16);
    std::memcpy(body.data() + 16, &keyType, 16);
    const UINT32 keySize = size.value_or(UINT32(key.size()));
    std::memcpy(body.data() + 40, &keySize, 4);
    body.insert(body.end(), key.begin(), key.end());
    return Add(EFI_HOB_TYPE_GUID_EXTENSION, body, length);
  }
  // Lays the list out in memory of its own and returns its start.
  void *Build() {
    const UINTN total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + hobs_.size() + 8;
    memory_ = std::make_unique<UINT64[]>(total / 8 + 1);
    auto *base = reinterpret_cast<UINT8 *>(memory_.get());
    EFI_HOB_HANDOFF_INFO_TABLE phit{};
    phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
    phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    phit.EfiEndOfHobList = reinterpret_cast<UINT64>(base) + sizeof phit + hobs_.size();
    std::memcpy(base, &phit, sizeof phit);
    if (!hobs_.empty()) std::memcpy(base + sizeof phit, hobs_.data(), hobs_.size());
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(base + sizeof phit + hobs_.size(), &end, sizeof end);
    return base;
  }

 private:
  Bytes hobs_;
  std::unique_ptr<UINT64[]> memory_;
};

class SignatureServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }
  void TearDown() override {
    CryptoHeapDetach();
    TestPool::FreeAll();
  }

  // A fresh service whose system table publishes `hobList` (none when null).
  void Start(void *hobList) {
    CryptoHeapDetach();
    TestPool::FreeAll();
    configuration_ = {kEfiHobListGuid, hobList};
    systemTable_ = EFI_SYSTEM_TABLE{};
    systemTable_.NumberOfTableEntries = hobList != nullptr ? 1 : 0;
    systemTable_.ConfigurationTable = &configuration_;
    StartDigitalSignatureService(TestPool::Allocate, &systemTable_);
  }

  const QelDigitalSignature *Service() { return &SignatureService().protocol; }
  const Bytes &Keep(Bytes bytes) { return store_.Keep(std::move(bytes)); }

  // ProcessPkcs7 with the caller's buffer in `data`/`size`; both are left as the call left them.
  EFI_STATUS Process(const Bytes &p7, const Bytes *trust, void *&data, UINTN &size, UINT8 operation) {
    Bytes &p7Copy = const_cast<Bytes &>(Keep(p7));
    Bytes *trustCopy = trust != nullptr ? &const_cast<Bytes &>(Keep(*trust)) : nullptr;
    lastP7_ = &p7Copy;
    return Service()->ProcessPkcs7(Service(), p7Copy.data(), p7Copy.size(), trustCopy ? trustCopy->data() : nullptr,
                                   trustCopy ? trustCopy->size() : 0, &data, &size, operation, 0);
  }
  // With a copy of `content` as the caller's content.
  EFI_STATUS ProcessContent(const Bytes &p7, const Bytes *trust, const Bytes &content, UINT8 operation) {
    Bytes &copy = const_cast<Bytes &>(Keep(content));
    void *data = copy.empty() ? nullptr : copy.data();
    UINTN size = copy.size();
    return Process(p7, trust, data, size, operation);
  }
  // The input of the last Process call, which returned pointers point into.
  const Bytes &LastP7() const { return *lastP7_; }

 private:
  EFI_CONFIGURATION_TABLE configuration_{};
  EFI_SYSTEM_TABLE systemTable_{};
  VectorStore store_;
  Bytes *lastP7_ = nullptr;
};

}  // namespace crypto::test
