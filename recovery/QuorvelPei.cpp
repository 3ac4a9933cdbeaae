#include "recovery/QuorvelPei.h"

#include "base/DebugChannel.h"
#include "base/Guids.h"
#include "pei/BaseMemory.h"
#include "pei/HobLib.h"
#include "pei/PeiServicesLib.h"

namespace {

constexpr UINTN FFS_FILE_SIZE_OFFSET = 20;       // 3-byte Size in EFI_FFS_FILE_HEADER
constexpr UINTN FFS_FILE_ATTRIBUTES_OFFSET = 19; // Attributes
constexpr UINTN FFS_FILE_EXTENDED_SIZE_OFFSET = 24;
constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;

// The whole file's length, header included, as its header states it.
UINT64 FfsFileSize(const UINT8 *File) {
  if ((File[FFS_FILE_ATTRIBUTES_OFFSET] & FFS_ATTRIB_LARGE_FILE) != 0) {
    return LoadU64(File + FFS_FILE_EXTENDED_SIZE_OFFSET);
  }
  return static_cast<UINT64>(LoadU16(File + FFS_FILE_SIZE_OFFSET)) |
         (static_cast<UINT64>(File[FFS_FILE_SIZE_OFFSET + 2]) << 16);
}

} // namespace

constexpr EFI_PEI_NOTIFY_DESCRIPTOR RecoveryModeNotifyList[1] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &RecoveryModePpiGuid, RecoveryModeNotify}};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, BRISA_QUORVEL_HOB_LENGTH, &Hob);
  if (!EFI_ERROR(Status) && Hob == nullptr) {
    // A warning without a block is no block: writing the name would go through null.
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    LogDebugMessage(DEBUG_ERROR, "[QuorvelPei] CreateHob fails for BrisaQuorvelHob %r\n", Status);
    return Status;
  }
  GuidCopy(&static_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name, &BrisaQuorvelHobGuid);
  static_cast<UINT8 *>(Hob)[BRISA_QUORVEL_HOB_FLAG_OFFSET] = 0;
  return (*PeiServices)->NotifyPpi(PeiServices, RecoveryModeNotifyList);
}

EFI_STATUS EFIAPI RecoveryModeNotify(const EFI_PEI_SERVICES **PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (void)NotifyDescriptor;
  (void)Ppi;
  UINT8 *Hob = static_cast<UINT8 *>(FindFirstGuidHob(&BrisaQuorvelHobGuid));
  if (Hob == nullptr) {
    LogDebugMessage(DEBUG_ERROR, "[QuorvelPei] Get BrisaQuorvelHob fail.\n");
    return EFI_SUCCESS;
  }
  // Set before the search, so later phases see the notification ran even if the record is
  // missing.
  Hob[BRISA_QUORVEL_HOB_FLAG_OFFSET] = 1;

  UINT8 LocalRecord[FID_RECORD_SIZE];
  EFI_STATUS Status = PcdPeiGetFid(PeiServices, LocalRecord);
  if (EFI_ERROR(Status)) {
    LogDebugMessage(DEBUG_ERROR, "PcdPeiGetFid fails: %r\n", Status);
    return Status;
  }
  MemCopy(Hob + BRISA_QUORVEL_HOB_RECORD_OFFSET, LocalRecord, FID_RECORD_SIZE);
  PublishPcdRecordLocation();
  return EFI_SUCCESS;
}

EFI_STATUS PcdPeiGetFid(const EFI_PEI_SERVICES **PeiServices, UINT8 *Fid) {
  UINTN Instance = 0;
  EFI_PEI_FV_HANDLE VolumeHandle = nullptr;
  EFI_STATUS Status = (*PeiServices)->FfsFindNextVolume(PeiServices, 0, &VolumeHandle);
  while (!EFI_ERROR(Status)) {
    EFI_PEI_FILE_HANDLE FileHandle = nullptr;
    const EFI_STATUS FileStatus =
        (*PeiServices)->FfsFindFileByName(&FidFileGuid, VolumeHandle, &FileHandle);
    // A warning that hands back no handle is no file in this volume.
    if (!EFI_ERROR(FileStatus) && FileHandle != nullptr) {
      LogDebugMessage(DEBUG_VERBOSE,
                      "[QuorvelPei]FfsFindFileByName FileHandle->Name =%g, FvNum= %d\n", FileHandle,
                      Instance);
      const UINT8 *File = static_cast<const UINT8 *>(FileHandle);
      // The record is taken at a fixed offset; a file too short to hold it is not read past
      // its end.
      const UINT64 FileSize = FfsFileSize(File);
      if (FileSize < FID_RECORD_FILE_OFFSET + FID_RECORD_SIZE) {
        LogDebugMessage(DEBUG_ERROR, "[QuorvelPei]FID file too small, Size= %ld, FvNum= %d\n",
                        FileSize, Instance);
        return EFI_VOLUME_CORRUPTED;
      }
      MemCopy(Fid, File + FID_RECORD_FILE_OFFSET, FID_RECORD_SIZE);
      return FileStatus;
    }
    VolumeHandle = nullptr;
    Instance = Instance + 1;
    Status = (*PeiServices)->FfsFindNextVolume(PeiServices, Instance, &VolumeHandle);
  }
  LogDebugMessage(DEBUG_ERROR, "[QuorvelPei]FfsFindNextVolume Status =%r, FvNum= %d\n", Status,
                  Instance);
  return Status;
}

VOID PublishPcdRecordLocation() {
  if (FindFirstGuidHob(&PcdRecordFileGuid) != nullptr) {
    return;
  }
  VOID *SectionData = nullptr;
  for (UINTN Instance = 0;; Instance++) {
    EFI_PEI_FV_HANDLE VolumeHandle = nullptr;
    if (EFI_ERROR(PeiFindNextVolume(Instance, &VolumeHandle))) {
      return;
    }
    EFI_PEI_FILE_HANDLE FileHandle = nullptr;
    if (EFI_ERROR(PeiFindFileByName(&PcdRecordFileGuid, VolumeHandle, &FileHandle)) ||
        FileHandle == nullptr) {
      continue;
    }
    // No data is no section, whatever the status says: address 0 is never published.
    SectionData = nullptr;
    if (!EFI_ERROR(PeiFindFreeformSection(FileHandle, &SectionData)) && SectionData != nullptr) {
      break;
    }
  }
  UINT8 *Data = static_cast<UINT8 *>(CreateGuidHob(&PcdRecordFileGuid));
  if (Data == nullptr) {
    // Nowhere to keep the address: report it and leave the list as it is.
    LogDebugMessage(DEBUG_ERROR, "[QuorvelPei] CreateHob fails for the PCD record location\n");
    return;
  }
  StoreU64(Data, static_cast<UINT64>(reinterpret_cast<UINTN>(SectionData)));
  LogDebugMessage(DEBUG_INFO, "[QuorvelPei]Succeed to read PCD record information\n");
}
