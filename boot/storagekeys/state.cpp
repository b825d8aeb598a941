// The feature's one state, and the secret handling every source shares.
#include "boot/storagekeys/kestrune.h"
#include "crypto/hash.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace storagekeys {

namespace {

// Keeps the one state object that the KMIP, TPM and USB sources share, and the helpers they use to
// walk drive lists and handle secrets. State builds it on first use and ResetState releases what
// it holds and makes it usable again. The lists are circular: an empty head points to itself,
// which is how the walks know where to stop.
void InitList(ListLinks &head) { head.next = head.previous = &head; }

// Unlinks from the front until the head points to itself. The cast needs the links to be the first
// member of Node. A null head was never initialised and is left alone.
template <typename Node>
void FreeNodes(ListLinks &head) {
  if (head.next == nullptr) return;
  while (head.next != &head) {
    ListLinks *link = head.next;
    link->previous->next = link->next;
    link->next->previous = link->previous;
    FreePool(reinterpret_cast<Node *>(link));
  }
}

void InitState(KestruneState &s) {
  InitList(s.kmip.drives.head);
  InitList(s.tpm.drives.head);
  InitList(s.usb.drives.head);
  InitList(s.kmip.networks);
  InitList(s.usb.volumes);
}

}  // namespace

KestruneState &State() {
  static KestruneState state;
  static bool ready = false;
  if (!ready) {
    InitState(state);
    ready = true;
  }
  return state;
}

void ResetState() {
  KestruneState &s = State();
  ReleaseDrives(s.kmip.drives);
  ReleaseDrives(s.tpm.drives);
  ReleaseDrives(s.usb.drives);
  FreeNodes<NetworkNode>(s.kmip.networks);
  FreeNodes<UsbVolume>(s.usb.volumes);
  FreePool(s.kmip.list);
  if (gBS != nullptr) {
    for (EFI_EVENT event : {s.tpm.volumeEvent, s.usb.volumeEvent, s.exitBootServicesEvent, s.readyToBootEvent})
      if (event != nullptr) gBS->CloseEvent(event);
  }
  Wipe(&s.tpm.password, sizeof(s.tpm.password));
  Wipe(&s.usb.password, sizeof(s.usb.password));
  // The assignment overwrites the list heads, so they must be linked to themselves again before
  // the state is used.
  s = KestruneState{};
  InitState(s);
}

SourceState &SourceOf(Source source) {
  KestruneState &s = State();
  switch (source) {
    case Source::Kmip: return s.kmip;
    case Source::Tpm: return s.tpm;
    case Source::Usb: break;
  }
  return s.usb;
}

// Gives one handle per call, as the buffer has room for one, and null when there is none left to
// report.
EFI_HANDLE NextNotifiedHandle(void *registration) {
  EFI_HANDLE handle = nullptr;
  UINTN size = sizeof(handle);
  if (registration == nullptr || EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &handle))) return nullptr;
  return handle;
}

KestruneDrive *FirstDrive(DriveList &list) {
  return list.head.next == &list.head || list.head.next == nullptr ? nullptr : reinterpret_cast<KestruneDrive *>(list.head.next);
}

// Reads the links of the current drive, so that drive must still be allocated when the walk moves
// on.
KestruneDrive *NextDrive(DriveList &list, KestruneDrive *drive) {
  return drive->links.next == &list.head ? nullptr : reinterpret_cast<KestruneDrive *>(drive->links.next);
}

void Wipe(void *buffer, UINTN length) {
  // Volatile keeps the compiler from dropping these writes when the buffer is freed or goes out of
  // scope right after.
  volatile UINT8 *p = static_cast<volatile UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) p[i] = 0;
}

void WipeAndFree(void *buffer, UINTN length) {
  if (buffer == nullptr) return;
  Wipe(buffer, length);
  FreePool(buffer);
}

// A secret that fits is copied and padded with zeros, so 5 bytes leave the other 27 of the 32
// zero; one of 40 bytes becomes its SHA-256 digest, which fills the key exactly.
void DriveKeyFromSecret(const UINT8 *secret, UINTN length, UINT8 (&key)[kDriveKeySize]) {
  Wipe(key, sizeof(key));
  if (secret == nullptr || length == 0) return;
  if (length <= kDriveKeySize) {
    CopyMem(key, secret, length);
    return;
  }
  // A secret longer than the field is reduced, not cut: every byte of it still counts.
  crypto::Sha256Context context;
  crypto::Sha256Init(context);
  crypto::Sha256Update(context, secret, length);
  crypto::Sha256Final(context, key);
  Wipe(&context, sizeof(context));
}

}  // namespace storagekeys
