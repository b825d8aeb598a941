/*
 * Publishes an image's setup form package on a new handle and turns form-browser configuration
 * strings into reads and writes of the UEFI variables behind the forms. PublishImageHiiPackages
 * comes first: it records the driver's table, has InstallFormConfigAccess install the protocols,
 * and puts a node on the shared list in ConfigAccess(). Later calls from the browser find that
 * node by protocol pointer, read the form set's store declarations back from the HII database, and
 * convert between the variable's bytes and text through the routing protocol.
 * RemovePublishedHiiPackages empties the list, so the driver's table has to outlive it.
 */
#include "storage/config_access.h"

#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/protocol/loaded_image.h"

namespace storage {

// The single state object for the image, built on the first call; publishing, browser requests and
// removal all work on this one table and node list.
ConfigAccessState &ConfigAccess() {
  static ConfigAccessState state;
  return state;
}

namespace {

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  void *routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiConfigRoutingProtocolGuid, nullptr, &routing))) return nullptr;
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(routing);
}

EFI_HII_DATABASE_PROTOCOL *Database() {
  void *database = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database))) return nullptr;
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
}

// Matches by address, not content: the protocol installed on the handle is the Access member
// inside the table row, so the browser's This pointer equals node->Access. A copy of the structure
// would not be found.
FormConfigNode *NodeOf(const EFI_HII_CONFIG_ACCESS_PROTOCOL *access) {
  for (FormConfigNode *node = ConfigAccess().nodes; node != nullptr; node = node->Next)
    if (node->Access == access) return node;
  return nullptr;
}

// The stores of the node's form set, from the package list the HII database holds for it (after
// checking that the handle is still registered to the node's driver handle).
EFI_STATUS NodeStores(const FormConfigNode *node, FormVarStore *stores, UINTN *count) {
  EFI_HII_DATABASE_PROTOCOL *database = Database();
  if (database == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE owner = nullptr;
  if (EFI_ERROR(database->GetPackageListHandle(database, node->HiiHandle, &owner)) || owner != node->DriverHandle) return EFI_NOT_FOUND;
  UINTN size = 0;
  // The exported list is a temporary pool copy, freed on return. That works because
  // FindFormVarStores copies GUIDs, sizes and names into the caller's array and keeps no pointer
  // into the list.
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(HiiExportPackageList(node->HiiHandle, &size));
  if (!list) return EFI_NOT_FOUND;
  return FindFormVarStores(reinterpret_cast<const UINT8 *>(list.Get()), size, node->FormsetGuid, stores, count);
}

// GUID and name must both agree, and the first match wins. The result points into the caller's
// array, which is why ResolveStore copies the entry out before its local array goes away.
const FormVarStore *MatchStore(const FormVarStore *stores, UINTN count, const ConfigHeader &header) {
  for (UINTN i = 0; i < count; ++i)
    if (CompareGuid(&stores[i].Guid, &header.guid) && StrCmp(stores[i].Name, header.name) == 0) return &stores[i];
  return nullptr;
}

// After the name: "&PATH=" and whole pairs of hexadecimal digits, up to '&' or the end.
const CHAR16 *SkipPath(const CHAR16 *rest) {
  static constexpr CHAR16 kPath[] = u"&PATH=";
  // Stops at the first difference, the terminator included, so a string shorter than the prefix is
  // not read past its end.
  for (UINTN i = 0; i < 6; ++i)
    if (rest[i] != kPath[i]) return nullptr;
  const CHAR16 *at = rest + 6;
  UINTN digits = 0;
  for (; *at != 0 && *at != u'&'; ++at, ++digits) {
    const CHAR16 c = *at;
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return nullptr;
  }
  // Two digits make one path byte, so an odd count is refused: "&PATH=0104&OFFSET=0" returns the
  // pointer to "&OFFSET", while "&PATH=010" has three digits and returns NULL. An empty path
  // counts zero digits and passes.
  return digits % 2 == 0 ? at : nullptr;
}

// A variable read whole into pool, only when it has exactly the store's size.
EFI_STATUS ReadStore(const FormVarStore &store, UINT32 *attributes, UINT8 **data) {
  UINTN size = 0;
  void *buffer = nullptr;
  const EFI_STATUS status = support::ReadVariableAlloc(store.Name, &store.Guid, attributes, &size, &buffer);
  if (EFI_ERROR(status)) {
    FreePool(buffer);
    return status;
  }
  // Callers hand the buffer on together with store.Size as its length, so a variable of another
  // size must not get through: a shorter one would be read past its end.
  if (size != store.Size) {
    FreePool(buffer);
    return EFI_BAD_BUFFER_SIZE;
  }
  *data = static_cast<UINT8 *>(buffer);
  // The buffer now belongs to the caller, which wraps it in a PoolPtr.
  return EFI_SUCCESS;
}

// One whole store as a configuration string: the header, then OFFSET 0 and WIDTH its size.
EFI_STATUS AnswerWholeStore(const FormConfigNode *node, const FormVarStore &store, CHAR16 **answer) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> header(ConfigBuildHeader(&store.Guid, store.Name, node->DevicePath));
  if (!header) return EFI_OUT_OF_RESOURCES;
  // The 40 extra characters cover the suffix: "&OFFSET=0&WIDTH=" takes 16, the padded width 16 and
  // the terminator 1, 33 in all.
  const UINTN chars = StrLen(header.Get()) + 40;
  PoolPtr<CHAR16> request(static_cast<CHAR16 *>(AllocateZeroPool(chars * sizeof(CHAR16))));
  if (!request) return EFI_OUT_OF_RESOURCES;
  // Every value in lower case: the header's digits are, and so is the width.
  UnicodeSPrint(request.Get(), chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016lx", header.Get(), static_cast<UINT64>(store.Size));
  UINT8 *data = nullptr;
  EFI_STATUS status = ReadStore(store, nullptr, &data);
  if (EFI_ERROR(status)) return status;
  PoolPtr<UINT8> owned(data);
  const CHAR16 *progress = nullptr;
  // The progress pointer is dropped, since the request was built here and its text means nothing
  // to the caller. The answer string is left for the caller to free.
  status = routing->BlockToConfig(routing, request.Get(), data, store.Size, answer, &progress);
  return status;
}

// The store a configuration string's header names, among the form set's own: a header that does
// not parse is EFI_INVALID_PARAMETER with *progress at the fault; a store the form set does not
// declare is EFI_NOT_FOUND. *afterPath is what follows the header's PATH element.
EFI_STATUS ResolveStore(const FormConfigNode *node, const CHAR16 *text, const CHAR16 **progress, FormVarStore *store, const CHAR16 **afterPath) {
  ConfigHeader header;
  // Starts at the beginning of the text, so the reported position lies within the caller's string
  // even if the parser sets none.
  const CHAR16 *errorAt = text;
  if (EFI_ERROR(ConfigParseHeader(text, &header, &errorAt))) {
    *progress = errorAt;
    return EFI_INVALID_PARAMETER;
  }
  *afterPath = SkipPath(header.rest);
  if (*afterPath == nullptr) {
    *progress = header.rest;
    return EFI_INVALID_PARAMETER;
  }
  FormVarStore stores[kMaxFormVarStores];
  // Goes in as the array's capacity and comes back as the number of stores found.
  UINTN count = kMaxFormVarStores;
  if (EFI_ERROR(NodeStores(node, stores, &count))) return EFI_NOT_FOUND;
  const FormVarStore *match = MatchStore(stores, count, header);
  if (match == nullptr) return EFI_NOT_FOUND;
  *store = *match;
  return EFI_SUCCESS;
}

// Answers a request without a string: each store's full configuration string, joined with '&'. It
// is all or nothing; one store that cannot be read, for example because its variable does not
// exist, fails the request and frees what was joined so far.
EFI_STATUS ExtractAll(const FormConfigNode *node, CHAR16 **results) {
  FormVarStore stores[kMaxFormVarStores];
  UINTN count = kMaxFormVarStores;
  if (EFI_ERROR(NodeStores(node, stores, &count)) || count == 0) return EFI_NOT_FOUND;
  CHAR16 *joined = nullptr;
  UINTN joinedChars = 0;
  for (UINTN i = 0; i < count; ++i) {
    CHAR16 *answer = nullptr;
    if (EFI_ERROR(AnswerWholeStore(node, stores[i], &answer)) || answer == nullptr) {
      FreePool(answer);
      FreePool(joined);
      return EFI_NOT_FOUND;
    }
    // joinedChars leaves out the terminator. With answers of 100 and 50 characters, the first pass
    // adds 100 and asks for 101; the second adds 51, counting the '&', and asks for 152.
    const UINTN add = StrLen(answer) + (joined != nullptr ? 1 : 0);
    // The old size passed here excludes the terminator, and on the first pass there is no old
    // string at all, so the StrCatS calls below rely on the new space being zeroed to find where
    // to append. After a failure the old block is still held in joined and is freed below.
    auto *grown = static_cast<CHAR16 *>(ReallocatePool(joinedChars * sizeof(CHAR16), (joinedChars + add + 1) * sizeof(CHAR16), joined));
    if (grown == nullptr) {
      FreePool(answer);
      FreePool(joined);
      return EFI_NOT_FOUND;
    }
    if (joined != nullptr) StrCatS(grown, joinedChars + add + 1, u"&");
    StrCatS(grown, joinedChars + add + 1, answer);
    joined = grown;
    joinedChars += add;
    FreePool(answer);
  }
  *results = joined;
  return EFI_SUCCESS;
}

}  // namespace

// Walks packages, then the opcodes within each forms package, checking each length before stepping
// by it. *count is the array's capacity on entry and the number filled on return; success with a
// count of 0 means that no usable store was declared.
EFI_STATUS FindFormVarStores(const UINT8 *packageList, UINTN size, const EFI_GUID &formsetGuid, FormVarStore *stores, UINTN *count) {
  if (packageList == nullptr || stores == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = *count;
  *count = 0;
  ByteReader list(packageList, size);
  UINT32 listLength = 0;
  // The length follows the 16-byte list GUID. It may be smaller than the buffer but not larger,
  // and from here on it is the bound for the walk.
  if (!list.U32(16, listLength) || listLength > size || listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_VOLUME_CORRUPTED;
  UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + 4 <= listLength) {
    UINT32 word = 0;
    list.U32(at, word);
    // One word holds both fields, length in the low 24 bits and type in the high 8: 0x02000120 is
    // a package of type 2 and 0x120 (288) bytes, its 4-byte header included.
    const UINTN length = word & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(word >> 24);
    // A length under 4 could leave the walk standing still. The subtraction cannot wrap, because
    // the loop condition keeps at below listLength.
    if (length < 4 || length > listLength - at) return EFI_VOLUME_CORRUPTED;
    if (type == EFI_HII_PACKAGE_END) break;
    if (type == EFI_HII_PACKAGE_FORMS) {
      // Turned on or off at each form set opcode, so stores are collected only after the wanted
      // form set has been seen and until a different one starts.
      bool inSet = false;
      for (UINTN op = at + 4; op + 2 <= at + length;) {
        // The low seven bits are the opcode's length; the top bit is the IFR scope flag and has to
        // be masked off. A byte of 0x8E therefore means 14 bytes.
        const UINTN opLength = packageList[op + 1] & 0x7F;
        // Two bytes is the opcode header itself; anything less could stop op from advancing.
        if (opLength < 2 || opLength > at + length - op) return EFI_VOLUME_CORRUPTED;
        const UINT8 code = packageList[op];
        if (code == EFI_IFR_FORM_SET_OP && opLength >= sizeof(EFI_IFR_FORM_SET)) {
          EFI_GUID guid;
          list.Guid(op + 2, guid);
          inSet = CompareGuid(&guid, &formsetGuid);
        } else if (inSet && code == EFI_IFR_VARSTORE_OP && opLength > sizeof(EFI_IFR_VARSTORE)) {
          // The ASCII name must end inside the opcode.
          const UINTN nameAt = op + sizeof(EFI_IFR_VARSTORE), nameRoom = opLength - sizeof(EFI_IFR_VARSTORE);
          const UINTN nameLength = AsciiStrnLenS(reinterpret_cast<const CHAR8 *>(packageList + nameAt), nameRoom);
          // A length equal to nameRoom means no terminator was found. Stores with such a name,
          // with one that is too long, or beyond the array's capacity are passed over without an
          // error, and the walk goes on.
          if (nameLength < nameRoom && nameLength <= kConfigNameMaxChars && *count < room) {
            FormVarStore &store = stores[(*count)++];
            // The fields sit behind the 2-byte opcode header: the GUID at 2 to 17, the id at 18
            // and the size at 20.
            list.Guid(op + 2, store.Guid);
            list.U16(op + 18, store.Id);
            list.U16(op + 20, store.Size);
            // Widens the ASCII name to CHAR16, the form in which it is compared with the request
            // and passed to the variable services.
            for (UINTN i = 0; i < nameLength; ++i) store.Name[i] = packageList[nameAt + i];
            store.Name[nameLength] = 0;
          }
        }
        op += opLength;
      }
    }
    at += length;
  }
  return EFI_SUCCESS;
}

// Resolves the request to a declared store, reads the variable and lets the routing protocol pick
// out the requested blocks. A NULL request asks for the whole of each store instead.
EFI_STATUS EFIAPI VarStoreExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  *Results = nullptr;
  const FormConfigNode *node = NodeOf(This);
  if (node == nullptr) return EFI_NOT_FOUND;
  if (Request == nullptr) return ExtractAll(node, Results);

  FormVarStore found;
  const FormVarStore *store = &found;
  const CHAR16 *afterPath = nullptr;
  EFI_STATUS resolved = ResolveStore(node, Request, Progress, &found, &afterPath);
  if (EFI_ERROR(resolved)) return resolved;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;

  UINT8 *data = nullptr;
  EFI_STATUS status = ReadStore(*store, nullptr, &data);
  // Each read failure, a size mismatch included, reaches the browser as EFI_NOT_FOUND.
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  PoolPtr<UINT8> owned(data);
  PoolPtr<CHAR16> full;
  const CHAR16 *request = Request;
  // A bare header asks for the whole store, so the one block covering it is added: a store of 42
  // bytes gets "&OFFSET=0&WIDTH=2a". Otherwise the text after the path has to start with an offset
  // element.
  if (*afterPath == 0) {
    const UINTN chars = StrLen(Request) + 40;
    full.Reset(static_cast<CHAR16 *>(AllocateZeroPool(chars * sizeof(CHAR16))));
    if (!full) return EFI_OUT_OF_RESOURCES;
    UnicodeSPrint(full.Get(), chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%lx", Request, static_cast<UINT64>(store->Size));
    request = full.Get();
  } else if (ConfigFindOffset(afterPath) != afterPath) {
    *Progress = afterPath;
    return EFI_INVALID_PARAMETER;
  }
  // Kept local because it may point into `full`, which is freed on return; *Progress has to point
  // into the caller's own string.
  const CHAR16 *progress = nullptr;
  status = routing->BlockToConfig(routing, request, data, store->Size, Results, &progress);
  *Progress = Request + StrLen(Request);
  return status;
}

// A read, modify, write of the whole variable: the string changes only the blocks it names, and
// the bytes around them keep their old values.
EFI_STATUS EFIAPI VarStoreRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  const FormConfigNode *node = NodeOf(This);
  if (node == nullptr) return EFI_NOT_FOUND;
  FormVarStore found;
  const FormVarStore *store = &found;
  const CHAR16 *afterPath = nullptr;
  EFI_STATUS resolved = ResolveStore(node, Configuration, Progress, &found, &afterPath);
  if (EFI_ERROR(resolved)) return resolved;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;

  // The old contents at the store's size, or zeros for a store not written yet; never another
  // size (the conversion may change the store's bytes, not its length).
  UINT32 attributes = 0x3;
  UINT8 *data = nullptr;
  // An existing variable's own attributes replace the default here, so writing it back keeps them.
  EFI_STATUS status = ReadStore(*store, &attributes, &data);
  if (status == EFI_NOT_FOUND) {
    // Set again in case the failed read changed it. As UEFI variable attributes, 0x3 is
    // non-volatile with boot services access.
    attributes = 0x3;
    data = static_cast<UINT8 *>(AllocateZeroPool(store->Size));
    if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (EFI_ERROR(status)) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<UINT8> owned(data);
  // ConfigToBlock takes the buffer size here and writes its own result back, so the later steps
  // use store->Size and not this variable.
  UINTN blockSize = store->Size;
  const CHAR16 *progress = Configuration;
  status = routing->ConfigToBlock(routing, Configuration, data, &blockSize, &progress);
  if (EFI_ERROR(status)) {
    *Progress = progress;
    // An element beyond the store's end is refused whole, nothing written.
    ZeroMem(data, store->Size);
    return status == EFI_DEVICE_ERROR ? EFI_INVALID_PARAMETER : status;
  }
  status = gRT->SetVariable(store->Name, &store->Guid, attributes, store->Size, data);
  // Clears the copy of the settings before its memory goes back to the pool; the error path above
  // does the same.
  ZeroMem(data, store->Size);
  *Progress = Configuration + StrLen(Configuration);
  return status;
}

// Fills the Callback member of rows that bring none, so the browser can call it without meeting a
// null pointer.
EFI_STATUS EFIAPI DefaultFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, UINT16, UINT8, EFI_IFR_TYPE_VALUE *,
                                      EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// Finds or creates the form set's row, builds the device path and installs both protocols on a new
// handle. The row's address must not change afterwards, since the installed protocol is the Access
// member inside it.
EFI_STATUS InstallFormConfigAccess(EFI_HANDLE imageHandle, const EFI_GUID *formsetGuid, FormTableEntry **entry) {
  ConfigAccessState &state = ConfigAccess();
  FormTableEntry *row = nullptr;
  // There is no break, so with duplicate form sets in the table the last row is used.
  for (UINTN i = 0; i < state.tableCount; ++i)
    if (CompareGuid(&state.table[i].FormsetGuid, formsetGuid)) row = &state.table[i];
  if (row == nullptr) {
    // A form set without a row answers with the library's three functions.
    row = static_cast<FormTableEntry *>(AllocateZeroPool(sizeof(FormTableEntry)));
    if (row == nullptr) return EFI_OUT_OF_RESOURCES;
    row->FormsetGuid = *formsetGuid;
  }
  // Only empty members are filled, so a driver can supply one function of its own and leave the
  // others to the library.
  if (row->Access.ExtractConfig == nullptr) row->Access.ExtractConfig = VarStoreExtractConfig;
  if (row->Access.RouteConfig == nullptr) row->Access.RouteConfig = VarStoreRouteConfig;
  if (row->Access.Callback == nullptr) row->Access.Callback = DefaultFormCallback;

  void *loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, &loaded)) || loaded == nullptr) return EFI_NOT_FOUND;
  auto *image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded);
  EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
  if (image->DeviceHandle != nullptr) {
    void *path = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(image->DeviceHandle, &kEfiDevicePathProtocolGuid, &path))) devicePath = support::DevicePathDuplicate(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path));
  }
  if (image->FilePath != nullptr) {
    // The file path is one node (or a few): append them in turn.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> withFile(devicePath);
    EFI_DEVICE_PATH_PROTOCOL *joined = withFile.Get();
    const auto *node = reinterpret_cast<const UINT8 *>(image->FilePath);
    // Owns the newest path while the loop extends it. Each append reads the previous path first,
    // and only then does Reset free it, so the order of these steps matters.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> current;
    for (UINTN i = 0; i < 16 && node[0] != END_DEVICE_PATH_TYPE; ++i) {
      EFI_DEVICE_PATH_PROTOCOL *next = support::DevicePathAppendNode(joined, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node));
      current.Reset(next);
      joined = next;
      const UINTN nodeLength = ReadUnaligned16(node + 2);
      // A node is at least its 4-byte header; a smaller length, zero above all, would keep the
      // loop on the same node. The limit of 16 also bounds a path without an END node.
      if (nodeLength < 4) break;
      node += nodeLength;
    }
    // If the file path held no nodes, current is empty and withFile is about to free the device's
    // path, so a duplicate is taken to outlive it.
    devicePath = current ? current.Release() : support::DevicePathDuplicate(withFile.Get());
  }
  VENDOR_DEVICE_PATH vendor{};
  vendor.Header.Type = MEDIA_DEVICE_PATH;
  vendor.Header.SubType = MEDIA_VENDOR_DP;
  // The node is 20 bytes, a 4-byte header and the GUID, so the low length byte is enough; the high
  // one is zero from the initializer.
  vendor.Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  vendor.Guid = *formsetGuid;
  EFI_DEVICE_PATH_PROTOCOL *full = support::DevicePathAppendNode(devicePath, &vendor.Header);
  FreePool(devicePath);
  if (full == nullptr) return EFI_OUT_OF_RESOURCES;

  // A null handle makes the boot services create a new one. The vendor node tells this path apart
  // from those of the image's other form sets.
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      gBS->InstallMultipleProtocolInterfaces(&handle, &kEfiDevicePathProtocolGuid, full, &kEfiHiiConfigAccessProtocolGuid, &row->Access, nullptr);
  if (EFI_ERROR(status)) {
    FreePool(full);
    return status;
  }
  row->DriverHandle = handle;
  // The path now belongs to the row, and later to the node, and stays allocated while the protocol
  // is installed.
  row->DevicePath = full;
  *entry = row;
  return EFI_SUCCESS;
}

// Expects the image's package list on its handle. The order is fixed: the table is recorded before
// InstallFormConfigAccess searches it, and the driver handle must exist before the HII database
// can tie the package list to it.
EFI_STATUS PublishImageHiiPackages(EFI_HANDLE imageHandle, FormTableEntry *table, UINTN tableCount) {
  ConfigAccessState &state = ConfigAccess();
  // Only the pointer is kept, so the driver must leave the table in place until
  // RemovePublishedHiiPackages has run.
  state.table = table;
  state.tableCount = tableCount;
  void *listInterface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(imageHandle, &kEfiHiiPackageListProtocolGuid, &listInterface)) || listInterface == nullptr) return EFI_NOT_FOUND;
  EFI_HII_DATABASE_PROTOCOL *database = Database();
  if (database == nullptr) return EFI_NOT_FOUND;
  const auto *list = static_cast<const UINT8 *>(listInterface);
  UINT32 listLength = ReadUnaligned32(list + 16);
  if (listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_VOLUME_CORRUPTED;
  // The first forms package; its first opcode is the form set.
  EFI_GUID formset{};
  bool found = false;
  for (UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= listLength && !found;) {
    const UINT32 word = ReadUnaligned32(list + at);
    const UINTN length = word & 0xFFFFFF;
    // A damaged length or the end package simply ends the search, which then gives EFI_NOT_FOUND
    // if no form set was seen.
    if (length < 4 || length > listLength - at || (word >> 24) == EFI_HII_PACKAGE_END) break;
    if ((word >> 24) == EFI_HII_PACKAGE_FORMS && length >= 4 + sizeof(EFI_IFR_FORM_SET) && list[at + 4] == EFI_IFR_FORM_SET_OP) {
      // Offset 6 skips the 4-byte package header and the 2-byte opcode header, to the form set's
      // GUID.
      CopyMem(&formset, list + at + 6, sizeof(formset));
      found = true;
    }
    at += length;
  }
  if (!found) return EFI_NOT_FOUND;
  FormTableEntry *row = nullptr;
  EFI_STATUS status = InstallFormConfigAccess(imageHandle, &formset, &row);
  if (EFI_ERROR(status)) return status;
  // The node goes on the list at once, so a failure from here on is taken back by
  // RemovePublishedHiiPackages like everything else.
  auto *node = static_cast<FormConfigNode *>(AllocateZeroPool(sizeof(FormConfigNode)));
  if (node == nullptr) {
    // Without a node, RemovePublishedHiiPackages could not find this installation, so it is undone
    // here by hand.
    gBS->UninstallMultipleProtocolInterfaces(row->DriverHandle, &kEfiDevicePathProtocolGuid, row->DevicePath, &kEfiHiiConfigAccessProtocolGuid,
                                             &row->Access, nullptr);
    FreePool(row->DevicePath);
    row->DevicePath = nullptr;
    row->DriverHandle = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  *node = {state.nodes, &row->Access, row->DriverHandle, nullptr, formset, row->DevicePath};
  state.nodes = node;
  status = database->NewPackageList(database, static_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(listInterface), row->DriverHandle, &row->HiiHandle);
  if (EFI_ERROR(status)) return status;
  // Known only once the database has accepted the list. Until then it is null, which tells the
  // removal that there is no package list to take out.
  node->HiiHandle = row->HiiHandle;
  return EFI_SUCCESS;
}

// Undoes publishing node by node: the package list goes first, while its driver handle still
// exists, then the protocols, then the device path they used. With the list empty, a second call
// finds nothing to do.
void RemovePublishedHiiPackages() {
  ConfigAccessState &state = ConfigAccess();
  EFI_HII_DATABASE_PROTOCOL *database = gBS != nullptr ? Database() : nullptr;
  while (state.nodes != nullptr) {
    FormConfigNode *node = state.nodes;
    state.nodes = node->Next;
    if (database != nullptr && node->HiiHandle != nullptr) database->RemovePackageList(database, node->HiiHandle);
    gBS->UninstallMultipleProtocolInterfaces(node->DriverHandle, &kEfiDevicePathProtocolGuid, node->DevicePath, &kEfiHiiConfigAccessProtocolGuid,
                                             node->Access, nullptr);
    FreePool(node->DevicePath);
    bool inTable = false;
    for (UINTN i = 0; i < state.tableCount; ++i) {
      // The address decides whether the node's Access lies in the driver's table. Such rows belong
      // to the driver, so they are only cleared and can be published again.
      if (&state.table[i].Access != node->Access) continue;
      inTable = true;
      state.table[i].HiiHandle = nullptr;
      state.table[i].DriverHandle = nullptr;
      state.table[i].DevicePath = nullptr;
    }
    // A row that InstallFormConfigAccess allocated has no other pointer left to it, so its start
    // is worked out from the embedded Access member: the member's address less its offset is the
    // block to free.
    if (!inTable) FreePool(reinterpret_cast<UINT8 *>(node->Access) - offsetof(FormTableEntry, Access));
    FreePool(node);
  }
}

}  // namespace storage
