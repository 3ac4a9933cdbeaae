// Packaging the firmware image as a PEIM file that can run in place: the executable section (TE,
// or PE32) placed so that the image base is a multiple of the image's SectionAlignment wherever
// the file's data-alignment attribute lets the file sit, and the checks the gate runs on a
// volume that holds it.
#pragma once

#include "fv/FvReader.h"
#include "fv/FvWriter.h"
#include "fv/ModuleFile.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::image {

enum class ExecutableForm { Te, Pe32 };

// The data alignments an FFS file's attribute bits 3-5 name, n = 0..7 (without DATA_ALIGNMENT_2).
inline constexpr std::uint32_t kFileDataAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

struct PeimFile {
  fv::Bytes File; // the FFS file, state bits stored for erase polarity 1
  ExecutableForm Form = ExecutableForm::Te;
  std::size_t ExecutableSectionSize = 0; // header included, 0 for a file without one
  std::size_t Padding = 0;               // size of the RAW section before it, 0 for none
  std::uint32_t DataAlignment = 1;       // what the file's attribute asks for
  bool Large = false;                    // over 16 MiB: the FFS3 large-file header
};

// What a module's FFS file is to hold besides its image.
struct ModulePackage {
  EFI_GUID Name{};
  std::uint8_t Type = fv::kFileTypePeim;
  ExecutableForm Form = ExecutableForm::Pe32; // of a PE32+ image; a TE image stays TE
  std::uint32_t Alignment = 0; // where the image base must lie; 0: the image's SectionAlignment
  // The dependency expression's byte code: a PEI_DEPEX section for a PEIM or a combined file, a
  // DXE_DEPEX one for a driver. Nothing: TRUE for a PEIM or a combined file, none otherwise.
  std::optional<fv::Bytes> Depex;
  std::optional<std::u16string> UiName;  // a USER_INTERFACE section
  std::optional<std::u16string> Version; // a VERSION section (build number 0)
};

// The FFS file of Module: for an executable file type (SEC, PEI core, PEIM, combined, driver,
// application) [dependency section], [RAW], the executable section (the PE32+ image as it is, its
// TE form from ConvertPeToTe, or a TE image as it is), [USER_INTERFACE], [VERSION]; for FREEFORM a
// RAW section holding Module, then the same names; for RAW Module as the file's data. Data
// checksum on. The image runs at the section's data for PE32 and 40 - StrippedSize past it for TE
// (before the TE header: the stripped headers are not there); the RAW section puts that address on
// a multiple of the alignment counted from the file's data, and the attribute asks for the
// smallest data alignment that is a multiple of it. Refused, with the reason in Error: what is no
// PE32+ or TE image for an executable type or has no TE form, an alignment that is not a power of
// two an attribute can name, sections a file type cannot hold (a dependency for SEC, a PEI core,
// FREEFORM or RAW; names for RAW).
std::optional<PeimFile> PackageModule(std::span<const std::uint8_t> Module,
                                      const ModulePackage &Package, std::string *Error);

// QuorvelPei's own file from the PE32+ image Pe: PEI_DEPEX (TRUE, END), [RAW], the executable
// section, USER_INTERFACE "QuorvelPei", named by the module's file GUID (PackageModule).
std::optional<PeimFile> MakePeimFile(std::span<const std::uint8_t> Pe, ExecutableForm Form,
                                     std::string *Error, std::uint32_t Alignment = 0);

// Appends File to the volume plan so that its data lands on a multiple of DataAlignment from the
// volume's start, behind a PAD file when needed (files follow each other on 8-byte boundaries).
void AddAlignedFile(fv::VolumeSpec &Volume, fv::Bytes File, std::uint32_t DataAlignment);

// Raises the alignment a volume header claims (attribute bits 16-20: 2^n) to at least Alignment
// and mends the header checksum: a volume must be as aligned as the files in it ask.
void RaiseVolumeAlignment(fv::Bytes &Volume, std::uint32_t Alignment);

// Where the image of a file's executable section runs, counted from the volume's start.
struct ExecutablePlacement {
  const fv::SectionInfo *Section = nullptr; // the TE or PE32 section
  ExecutableForm Form = ExecutableForm::Te;
  std::int64_t ImageBase = 0; // may be negative for TE: it lies before the TE header
  std::uint64_t FileData = 0; // the file's data
  std::uint32_t DataAlignment = 1;
  std::uint64_t VolumeAlignment = 1;
};

// The placement of File's one executable section in Volume (parsed from VolumeBytes), and every way
// it fails to let the image run in place at a multiple of SectionAlignment: not exactly one TE or
// PE32 section, an unreadable TE header, an image base off the alignment, a data alignment that is
// not a multiple of it, file data off the data alignment, a volume that claims less.
std::vector<std::string> CheckPlacement(std::span<const std::uint8_t> VolumeBytes,
                                        const fv::VolumeInfo &Volume, const fv::FileInfo &File,
                                        std::uint32_t SectionAlignment,
                                        ExecutablePlacement *Placement = nullptr);

} // namespace quorvel::image
