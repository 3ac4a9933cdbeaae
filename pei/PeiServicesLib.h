// Access to the PEI services table for code that is not handed the pointer: it is found through
// the IDT register (the Foundation keeps it in the 8 bytes just below the IDT base). Each wrapper
// looks it up afresh and returns the service's status unchanged.
#pragma once

#include "pei/PiPei.h"

const EFI_PEI_SERVICES **LocatePeiServices();

EFI_STATUS PeiGetHobList(VOID **HobList);
EFI_STATUS PeiCreateGuidExtensionHob(VOID **Hob); // type 4, total length 32
EFI_STATUS PeiFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
EFI_STATUS PeiFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                             EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS PeiFindFreeformSection(EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData); // type 0x18
