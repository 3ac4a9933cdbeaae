#include "pei/HobLib.h"

#include "pei/BaseMemory.h"
#include "pei/PeiServicesLib.h"

namespace {

const EFI_HOB_GENERIC_HEADER *AsHob(const VOID *Address) {
  return static_cast<const EFI_HOB_GENERIC_HEADER *>(Address);
}

// The list ends at the end-of-list HOB, and also at a HOB too short to hold its own header:
// stepping over it would stand still or land inside it.
bool EndsWalk(const EFI_HOB_GENERIC_HEADER *Hob) {
  return Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
         Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER);
}

} // namespace

// A failed GetHobList yields no list (null), never what the out-parameter happened to hold.
VOID *FetchHobList() {
  VOID *HobList = nullptr;
  if (EFI_ERROR(PeiGetHobList(&HobList))) {
    return nullptr;
  }
  return HobList;
}

VOID *FindNextGuidExtensionHob(const VOID *Start) {
  if (Start == nullptr) {
    return nullptr;
  }
  const EFI_HOB_GENERIC_HEADER *Hob = AsHob(Start);
  while (!EndsWalk(Hob)) {
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      return const_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    }
    Hob = AsHob(reinterpret_cast<const UINT8 *>(Hob) + Hob->HobLength);
  }
  return nullptr;
}

VOID *FindNextGuidHob(const EFI_GUID *Name, const VOID *Start) {
  for (;;) {
    EFI_HOB_GUID_TYPE *Hob = static_cast<EFI_HOB_GUID_TYPE *>(FindNextGuidExtensionHob(Start));
    if (Hob == nullptr) {
      return nullptr;
    }
    // A HOB too short to hold a name has none: the bytes after its header belong to the next.
    if (Hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && GuidEquals(Name, &Hob->Name)) {
      return Hob;
    }
    Start = reinterpret_cast<const UINT8 *>(Hob) + Hob->Header.HobLength;
  }
}

VOID *FindFirstGuidHob(const EFI_GUID *Name) {
  return FindNextGuidHob(Name, FetchHobList());
}

VOID *CreateGuidHob(const EFI_GUID *Name) {
  VOID *Hob = nullptr;
  // A warning that yields no block counts as a failure too.
  if (EFI_ERROR(PeiCreateGuidExtensionHob(&Hob)) || Hob == nullptr) {
    return nullptr;
  }
  GuidCopy(&static_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name, Name);
  return static_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
}

BOOLEAN GuidEquals(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *Left = reinterpret_cast<const UINT8 *>(A);
  const UINT8 *Right = reinterpret_cast<const UINT8 *>(B);
  return LoadU64(Left) == LoadU64(Right) && LoadU64(Left + 8) == LoadU64(Right + 8);
}

EFI_GUID *GuidCopy(EFI_GUID *Target, const EFI_GUID *Source) {
  UINT8 *To = reinterpret_cast<UINT8 *>(Target);
  const UINT8 *From = reinterpret_cast<const UINT8 *>(Source);
  StoreU64(To, LoadU64(From));
  StoreU64(To + 8, LoadU64(From + 8));
  return Target;
}
