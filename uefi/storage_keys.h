// The storage-key feature's variables and the board's protocols around it: the mode variables of
// the three key sources, the KMIP key-identifier list, the key server's settings and certificates,
// the key-server probe the BMC asks for, the system-authentication records, the NVMe ownership and
// probe-report services, and the two password buffers the TPM and USB sources publish.
#pragma once

#include "uefi/base.h"

// ---- Modes ----------------------------------------------------------------------------------

// `KestruneConfig` (1 byte): 0 drive locking only, 1 system authentication only, 2 both.
inline constexpr EFI_GUID kKestruneConfigGuid = {0xADE4B42A, 0xD601, 0x4FE4, {0x9C, 0x97, 0x61, 0x01, 0xCC, 0xBF, 0x10, 0xEA}};
// `HvxHddKmipConfig` (2 bytes): mode, KMS retry count.
inline constexpr EFI_GUID kHvxHddKmipConfigGuid = {0xAEA8AD38, 0xBE89, 0x4A3A, {0xA1, 0x9F, 0x7D, 0x4C, 0x42, 0xE3, 0xDC, 0x49}};
// `HvxHddTpmConfig` (3 bytes): mode, export request, import request.
inline constexpr EFI_GUID kHvxHddTpmConfigGuid = {0xA7E56E23, 0xB6F8, 0x47EB, {0x84, 0xE9, 0x98, 0xF4, 0xF4, 0x7C, 0x64, 0x58}};
// `HvxHddUSBConfig` (1 byte): mode.
inline constexpr EFI_GUID kHvxHddUsbConfigGuid = {0xA78E2701, 0x8DB9, 0x439B, {0xBE, 0xAA, 0x89, 0x48, 0xE7, 0xC9, 0x1F, 0xDD}};

inline constexpr UINT8 kKeyModeOff = 0;
inline constexpr UINT8 kKeyModeOn = 1;
inline constexpr UINT8 kKeyModeDisable = 2;
inline constexpr UINT8 kKeyModeRekey = 3;

// ---- KMIP -----------------------------------------------------------------------------------

// `HvxHddKmipListId`: records {u16 vendor id, u16 subsystem vendor id, 20-byte serial, u8 n, n
// bytes of key identifier}, one per drive.
inline constexpr EFI_GUID kHvxHddKmipListIdGuid = {0x15ACABBB, 0xCCEA, 0x1354, {0x1B, 0xDB, 0x32, 0x6C, 0x37, 0x84, 0xB2, 0x6B}};
inline constexpr UINTN kKmipRecordHeadSize = 25;
inline constexpr UINTN kKmipRecordIdentitySize = 24;

// `HvxKMSConfig` (904 bytes): first server address (CHAR16, NUL-terminated) at 0, u16 port at 256,
// second server address at 648.
inline constexpr EFI_GUID kHvxKmsConfigGuid = {0xAAD4A7E9, 0x6874, 0x43F7, {0x8A, 0xDF, 0x1C, 0xFF, 0x6D, 0x71, 0x21, 0xA8}};
inline constexpr UINTN kHvxKmsConfigSize = 904;
inline constexpr UINTN kHvxKmsConfigFirstAddress = 0;
inline constexpr UINTN kHvxKmsConfigPort = 256;
inline constexpr UINTN kHvxKmsConfigSecondAddress = 648;
// The longest address text a field holds: the first field ends at the port, the second at the
// end of the record.
inline constexpr UINTN kHvxKmsConfigFirstAddressChars = (kHvxKmsConfigPort - kHvxKmsConfigFirstAddress) / 2;
inline constexpr UINTN kHvxKmsConfigSecondAddressChars = (kHvxKmsConfigSize - kHvxKmsConfigSecondAddress) / 2;

// `KmsServerProbe_from_OOB` (1 byte, the BMC's request) and `KmsServerProbeResult_for_OOB` (400
// bytes, the result text in CHAR16).
inline constexpr EFI_GUID kKmsServerProbeGuid = {0xA6F1D68D, 0x90DA, 0x45C5, {0x9E, 0x60, 0xBE, 0x79, 0x54, 0xFB, 0x90, 0xAD}};
inline constexpr UINTN kKmsProbeResultSize = 400;

// The key server's certificates, DER: `KmsCACertificate`, `KmsClientCertificate`,
// `KmsClientPrivateKey`.
inline constexpr EFI_GUID kKmsCaCertificateGuid = {0xA0A6B729, 0x9293, 0x4E4A, {0x9E, 0x59, 0x93, 0xA3, 0x17, 0x9F, 0xF4, 0xA6}};
inline constexpr EFI_GUID kKmsClientCertificateGuid = {0xAD8D44A3, 0x7CDE, 0x4135, {0xAA, 0xF4, 0x81, 0xB4, 0x9E, 0x83, 0xFF, 0x03}};
inline constexpr EFI_GUID kKmsClientPrivateKeyGuid = {0xA3724F90, 0xC62F, 0x4A88, {0xB6, 0x02, 0x1E, 0x37, 0xD3, 0x53, 0xDF, 0xD2}};

// ---- System authentication ------------------------------------------------------------------

// `KOKKPKdsdiiiMMM` (the system key's identifier) and `yfyUHIHIOJOKMjj` (its SHA-256).
inline constexpr EFI_GUID kKmipSystemAuthGuid = {0xA14FCDA8, 0xDBBA, 0x501A, {0x1C, 0xB8, 0xC4, 0x32, 0xEE, 0xD3, 0x6D, 0xA7}};
// `ADSsadadasSDASDwq`: SHA-256 of the TPM password.
inline constexpr EFI_GUID kTpmSystemAuthGuid = {0xA14FCDA5, 0xDBA4, 0x4048, {0x8C, 0xA7, 0xF5, 0x21, 0xDD, 0xB3, 0x5D, 0x95}};
// `IHUHLJL34324IJOJ`: SHA-256 of the USB password.
inline constexpr EFI_GUID kUsbSystemAuthGuid = {0xA14FCDA6, 0xDBA5, 0x404A, {0x8C, 0xA7, 0xF5, 0x21, 0xDD, 0xB2, 0x5E, 0x96}};

// ---- The board's protocols ------------------------------------------------------------------

// Ownership of NVMe controllers between the platform's drivers and the storage-key feature. The
// feature calls only Claim and Release, with the controller's handle; a status that is not an
// error grants the claim.
struct HvxNvmeOwnership {
  EFI_STATUS(EFIAPI *Reserved)();  // the platform's own; never called by the feature
  EFI_STATUS(EFIAPI *Claim)(EFI_HANDLE controller);
  EFI_STATUS(EFIAPI *Release)(EFI_HANDLE controller);
};
inline constexpr EFI_GUID kHvxNvmeOwnershipGuid = {0xDCBAF117, 0x2ACD, 0xCD19, {0x94, 0x81, 0x29, 0xF2, 0x57, 0xE7, 0xB2, 0xD1}};

// The BMC side's notice that a key-server probe result was written; its status is the probe's.
struct KmsProbeReport {
  EFI_STATUS(EFIAPI *Report)();
};
inline constexpr EFI_GUID kKmsProbeReportGuid = {0xA6BFB20A, 0xD695, 0x444C, {0x82, 0x5E, 0xA2, 0x36, 0xCC, 0x4E, 0x68, 0x88}};

// The password buffer the TPM and USB sources publish while they hold one: zero-filled, the
// password from byte 0, and its length (0: no password).
inline constexpr UINTN kKestrunePasswordSize = 100;
struct KestrunePasswordBuffer {
  UINT8 Password[kKestrunePasswordSize];
  UINT32 Length;
};
inline constexpr EFI_GUID kHvxTpmModeKeyGuid = {0xABFAA443, 0xF76C, 0x47DD, {0x8F, 0xCE, 0x6F, 0x93, 0xC7, 0x3B, 0x77, 0x36}};
inline constexpr EFI_GUID kHvxUsbModeKeyGuid = {0xA028DBBB, 0xECE7, 0x4A04, {0xB5, 0x29, 0x2A, 0x05, 0x73, 0xB9, 0x39, 0x4E}};
