// Walking and creating GUID-extension HOBs, and GUID comparison and copy.
#pragma once

#include "pei/PiPei.h"

VOID *FetchHobList();
VOID *FindNextGuidExtensionHob(const VOID *Start);
VOID *FindNextGuidHob(const EFI_GUID *Name, const VOID *Start);
VOID *FindFirstGuidHob(const EFI_GUID *Name);
VOID *CreateGuidHob(const EFI_GUID *Name); // 8-byte data area of a 32-byte GUID HOB, or null

BOOLEAN GuidEquals(const EFI_GUID *A, const EFI_GUID *B);
EFI_GUID *GuidCopy(EFI_GUID *Target, const EFI_GUID *Source);
