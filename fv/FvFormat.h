// PI firmware-volume format constants shared by the reader, the writer and the simulated
// Foundation. Offsets and values follow the UEFI PI standard (volume, FFS and section layers).
#pragma once

#include "base/Base.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvel::fv {

// What the reader found wrong, at its byte offset (from the start of the bytes passed in).
struct Problem {
  std::size_t Offset = 0;
  std::string What;
};

inline constexpr std::uint32_t kFvSignature = 0x4856465F; // "_FVH" at offset 40
inline constexpr std::uint32_t kAttrErasePolarity = 0x00000800;
inline constexpr std::size_t kFvHeaderSignatureOffset = 40;
inline constexpr std::size_t kFvHeaderMinSize = 56 + 8; // header + terminating block-map pair
inline constexpr std::size_t kFvBlockMapOffset = 56;
inline constexpr std::size_t kFvHeaderSize = 56 + 2 * 8; // one block-map entry and the terminator
inline constexpr std::uint8_t kFvRevision = 2;
inline constexpr std::size_t kFvExtHeaderMinSize = 20; // FvName, ExtHeaderSize

// Volume attribute bits the writer sets besides erase polarity: readable, writable, memory
// mapped, lockable, 16-byte alignment.
inline constexpr std::uint32_t kAttrReadEnabledCap = 0x00000002;
inline constexpr std::uint32_t kAttrReadStatus = 0x00000004;
inline constexpr std::uint32_t kAttrWriteEnabledCap = 0x00000010;
inline constexpr std::uint32_t kAttrWriteStatus = 0x00000020;
inline constexpr std::uint32_t kAttrLockCap = 0x00000040;
inline constexpr std::uint32_t kAttrStickyWrite = 0x00000200;
inline constexpr std::uint32_t kAttrMemoryMapped = 0x00000400;
inline constexpr std::uint32_t kAttrReadLockCap = 0x00001000;
inline constexpr std::uint32_t kAttrReadLockStatus = 0x00002000;
inline constexpr std::uint32_t kAttrWriteLockCap = 0x00004000;
inline constexpr std::uint32_t kAttrWriteLockStatus = 0x00008000;
inline constexpr std::uint32_t kAttrAlignment16 = 0x00040000;
// Bits 16-20: the volume's alignment is 2 to the power of their value.
inline constexpr std::uint32_t kAttrAlignmentMask = 0x001F0000;
inline constexpr unsigned kAttrAlignmentShift = 16;

inline constexpr EFI_GUID kFfs2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFfs3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

inline bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof A) == 0;
}

// The volume-top file: it ends at its volume's last byte, so in the boot volume it holds the
// reset vector (the last 16 bytes of flash).
inline constexpr EFI_GUID kVolumeTopFileGuid = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// FFS file header
inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kLargeFileHeaderSize = 32;
inline constexpr std::uint8_t kFileAttrLargeFile = 0x01;
inline constexpr std::uint8_t kFileAttrDataAlignment2 = 0x02; // FFS3: the larger alignment table
inline constexpr std::uint8_t kFileAttrFixed = 0x04;
inline constexpr std::uint8_t kFileAttrDataAlignmentMask = 0x38; // bits 3-5
inline constexpr std::uint8_t kFileAttrChecksum = 0x40;
inline constexpr std::uint8_t kFileChecksumNone = 0xAA;
inline constexpr std::size_t kFileHeaderChecksumOffset = 16;
inline constexpr std::size_t kFileChecksumOffset = 17;
inline constexpr std::size_t kFileStateOffset = 23;
inline constexpr std::uint32_t kMaxSmallFileSize = 0xFFFFFF;

inline constexpr std::uint8_t kStateHeaderConstruction = 0x01;
inline constexpr std::uint8_t kStateHeaderValid = 0x02;
inline constexpr std::uint8_t kStateDataValid = 0x04;
inline constexpr std::uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kStateDeleted = 0x10;
inline constexpr std::uint8_t kStateHeaderInvalid = 0x20;

inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFileTypeSecurityCore = 0x03;
inline constexpr std::uint8_t kFileTypePeiCore = 0x04;
inline constexpr std::uint8_t kFileTypeDxeCore = 0x05;
inline constexpr std::uint8_t kFileTypePeim = 0x06;
inline constexpr std::uint8_t kFileTypeDriver = 0x07;
inline constexpr std::uint8_t kFileTypeCombinedPeimDriver = 0x08;
inline constexpr std::uint8_t kFileTypeApplication = 0x09;
inline constexpr std::uint8_t kFileTypeFirmwareVolumeImage = 0x0B;
inline constexpr std::uint8_t kFileTypePad = 0xF0;

// Sections
inline constexpr std::size_t kSectionHeaderSize = 4;
inline constexpr std::size_t kExtendedSectionHeaderSize = 8;
inline constexpr std::uint32_t kSectionSizeExtended = 0xFFFFFF;

inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionDisposable = 0x03;
inline constexpr std::uint8_t kSectionPe32 = 0x10;
inline constexpr std::uint8_t kSectionPic = 0x11;
inline constexpr std::uint8_t kSectionTe = 0x12;
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;
inline constexpr std::uint8_t kSectionVersion = 0x14;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionCompatibility16 = 0x16;
inline constexpr std::uint8_t kSectionFirmwareVolumeImage = 0x17;
inline constexpr std::uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr std::uint8_t kSectionRaw = 0x19;
inline constexpr std::uint8_t kSectionPeiDepex = 0x1B;

inline constexpr std::uint16_t kGuidedSectionProcessingRequired = 0x01;
inline constexpr std::uint16_t kGuidedSectionAuthStatusValid = 0x02;
inline constexpr std::size_t kGuidDefinedFieldsSize = 20; // definition GUID, DataOffset, Attributes
inline constexpr std::size_t kCompressionFieldsSize = 5;  // UncompressedLength, CompressionType
inline constexpr std::uint8_t kCompressionTypeNone = 0;

inline constexpr std::uint8_t kDepexTrue = 0x06;
inline constexpr std::uint8_t kDepexFalse = 0x07;
inline constexpr std::uint8_t kDepexEnd = 0x08;

} // namespace quorvel::fv
