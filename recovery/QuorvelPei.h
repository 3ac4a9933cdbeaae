// The module's entry point and its recovery-mode capture.
#pragma once

#include "pei/PiPei.h"

constexpr UINT16 BRISA_QUORVEL_HOB_LENGTH = 146;
constexpr UINTN FID_RECORD_SIZE = 120;
constexpr UINTN FID_RECORD_FILE_OFFSET = 44;          // FFS header + section header + sub-type GUID
constexpr UINTN BRISA_QUORVEL_HOB_RECORD_OFFSET = 24; // FidRecord in BrisaQuorvelHob
constexpr UINTN BRISA_QUORVEL_HOB_FLAG_OFFSET = 144;  // RecoveryNotified

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices);

EFI_STATUS EFIAPI RecoveryModeNotify(const EFI_PEI_SERVICES **PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

extern const EFI_PEI_NOTIFY_DESCRIPTOR RecoveryModeNotifyList[1];

EFI_STATUS PcdPeiGetFid(const EFI_PEI_SERVICES **PeiServices, UINT8 *Fid);
VOID PublishPcdRecordLocation();
