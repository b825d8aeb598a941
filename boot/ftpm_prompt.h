// Step 50, the firmware TPM reset prompt: when the earlier phases found the PSP's non-volatile
// data unusable for the installed processor, the operator is asked whether to reset the fTPM
// (its keys are lost) or keep the old record; the answer goes to PspNvEraseSmm. No answer in 60
// seconds resets it: the unattended default erases the fTPM's data and what it sealed.
#pragma once

#include "uefi/base.h"

namespace boot {

// The prompt, in the order it is printed.
inline constexpr const CHAR16 *kFtpmPromptTexts[] = {
    u"\n New CPU installed, fTPM/PSP NV corrupted or fTPM/PSP NV structure changed.\n",
    u"    Press Y to reset fTPM, if you have BitLocker or encryption enabled, ",
    u"    the system will not boot without a recovery key\n",
    u"    Press N to keep previous fTPM record and continue system boot, fTPM will NOT",
    u"    enable in new CPU, you can swap back to the old CPU to recover TPM related",
    u"    Keys and data.\n",
    u"    Wait 60 seconds and Yes will be automatically selected to reset fTPM.\n",
};
inline constexpr UINTN kFtpmPromptSeconds = 60;

// Fills the earlier phases' buffer with the request and sends it through SMM communication.
// The buffer is a DXE pool buffer (the producer's contract): it goes back to pool after a
// successful call or when there is no SMM communication; after a failed call it is left alone.
// A size under the header and its byte sends nothing (EFI_BAD_BUFFER_SIZE), as does a buffer that
// is not boot-services or run-time data of the memory map (EFI_INVALID_PARAMETER).
EFI_STATUS SendPspNvEraseRequest(UINT8 answer);

}  // namespace boot
