/*
 * Each wrapper passes the pointer it has just looked up both ways: dereferenced to reach the
 * table, and whole as the service's first argument. The by-name file search is the exception, as
 * its signature has no such parameter.
 */
#include "pei/PeiServicesLib.h"

#include "pei/BaseMemory.h"
#include "pei/IdtRegister.h"

// The Foundation keeps its services pointer in the eight bytes just below the IDT base for the
// whole PEI phase; nothing here checks it.
const EFI_PEI_SERVICES **LocatePeiServices() {
  UINT8 Image[IDT_REGISTER_IMAGE_SIZE];
  ReadIdtRegister(Image);
  // The 16-bit limit comes first in the image, so the base starts at byte 2, unaligned.
  const UINT64 Base = LoadU64(Image + 2);
  // With a base of 0x1000 this reads the eight bytes at 0xFF8. The value found there is the
  // address of the table pointer, not of the table.
  return reinterpret_cast<const EFI_PEI_SERVICES **>(
      static_cast<UINTN>(LoadU64(reinterpret_cast<const VOID *>(static_cast<UINTN>(Base - 8)))));
}

EFI_STATUS PeiGetHobList(VOID **HobList) {
  const EFI_PEI_SERVICES **PeiServices = LocatePeiServices();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS PeiCreateGuidExtensionHob(VOID **Hob) {
  const EFI_PEI_SERVICES **PeiServices = LocatePeiServices();
  // 32 is the 24-byte GUID HOB header plus 8 bytes of data.
  return (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, 32, Hob);
}

EFI_STATUS PeiFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle) {
  const EFI_PEI_SERVICES **PeiServices = LocatePeiServices();
  return (*PeiServices)->FfsFindNextVolume(PeiServices, Instance, VolumeHandle);
}

EFI_STATUS PeiFindFileByName(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                             EFI_PEI_FILE_HANDLE *FileHandle) {
  const EFI_PEI_SERVICES **PeiServices = LocatePeiServices();
  return (*PeiServices)->FfsFindFileByName(FileName, VolumeHandle, FileHandle);
}

EFI_STATUS PeiFindFreeformSection(EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  const EFI_PEI_SERVICES **PeiServices = LocatePeiServices();
  return (*PeiServices)
      ->FfsFindSectionData(PeiServices, EFI_SECTION_FREEFORM_SUBTYPE_GUID, FileHandle, SectionData);
}
