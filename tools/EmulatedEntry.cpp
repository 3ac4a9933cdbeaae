#include "tools/EmulatedEntry.h"
#include "tools/FirmwareImages.h"

#include "tools/ToolSupport.h"

#include "sim/BootScenario.h"

#if QUORVEL_WITH_EMULATOR
#include "emu/EmulatedRunner.h"
#endif
#include "fv/QuorvelPeiFile.h"
#include "image/Rebase.h"
#include "image/TeImage.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::tool {

// The target holds its own copy of the mapped span, and its DataOffset counts from the start of
// that span, not of the file. With BiosOffset 0x200000 and section data at 0x250000 in the file,
// DataOffset is 0x50000. Code that reports a position in the file has to add BiosOffset back.
InPlaceTarget InPlaceTargetOf(const LoadedImage &Holder, const fv::FileInfo &File,
                              const std::string &What) {
  // A PE32 section wins when the file has both kinds; TE is only looked for when there is none.
  const fv::SectionInfo *Section = fv::FindSection(File, fv::kSectionPe32);
  if (Section == nullptr) {
    Section = fv::FindSection(File, fv::kSectionTe);
  }
  if (Section == nullptr) {
    FailAt(Holder.Name, File.Offset, What + " holds no PE32 or TE section to run");
  }
  // The BIOS span (the whole image without a descriptor) is what the board maps; the image runs
  // only where it has an address at reset.
  const fv::FlashLayout &Layout = Holder.Scan.Layout;
  if (!Layout.AddressOf(Section->DataOffset)) {
    FailAt(Holder.Name, Section->DataOffset,
           What + " cannot run in place: " + Layout.UnmappedWhy(Section->DataOffset));
  }
  const auto Begin = Holder.Bytes.begin() + static_cast<std::ptrdiff_t>(Layout.BiosOffset);
  return InPlaceTarget{
      Holder.Name,
      std::vector<std::uint8_t>(Begin, Begin + static_cast<std::ptrdiff_t>(Layout.BiosLength)),
      Layout.BiosAddress(),
      Section->DataOffset - Layout.BiosOffset,
      Section->Type,
      Layout};
}

#if QUORVEL_WITH_EMULATOR

// Finds the first live PEIM, in order of image, volume and file, that can run where it lies, and
// returns it with the index of its image. The index lets the caller find the LoadedImage again.
std::optional<std::pair<std::size_t, InPlaceTarget>>
PlatformModuleInPlace(const std::vector<LoadedImage> &Images) {
  for (std::size_t I = 0; I < Images.size(); ++I) {
    for (const fv::VolumeInfo &Volume : Images[I].Scan.Volumes) {
      for (const fv::FileInfo &File : Volume.Files) {
        if (!File.Live ||
            (File.Type != fv::kFileTypePeim && File.Type != fv::kFileTypeCombinedPeimDriver)) {
          continue;
        }
        // A file that has no runnable section, no address or a layout the emulator refuses throws
        // here. Each of the three handlers is empty, so the search goes on with the next file
        // instead of ending the command.
        try {
          InPlaceTarget Target = InPlaceTargetOf(Images[I], File, "the module");
          const std::span<const std::uint8_t> Data =
              std::span(Target.Flash).subspan(Target.DataOffset);
          const image::InPlaceView View =
              image::ViewInPlace(Target.SectionType, Data, Target.FlashBase + Target.DataOffset);
          (void)emu::PlanInPlace(
              Target.Flash,
              emu::InPlaceOptions{Target.FlashBase, Target.DataOffset, Target.SectionType});
          // A module based elsewhere is passed over, since its pointers would be wrong at this
          // address. Clearing QuorvelPei makes MakeEmulatedRunner skip the build's link map and
          // DescribeEntry report the module as absent.
          if (View.Based()) {
            Target.QuorvelPei = false;
            return std::pair(I, std::move(Target));
          }
        } catch (const InputError &) {
        } catch (const image::RebaseError &) {
        } catch (const emu::LoadError &) {
        }
      }
    }
  }
  return std::nullopt;
}

namespace {

// 16 MiB, the most that is read of a link map.
constexpr std::size_t kMapSizeLimit = 16u << 20;

// Memory the child of RunEmulatedIsolated shares with its parent: where the emulator notes how
// far it got, and, for a run in place, what runs (the child knows it once it has read the
// images), so an abort names the flash image and its section rather than a loose image.
struct SharedRun {
  emu::EmulatorProgress Progress;
  bool InPlace = false;
  // Text is kept in fixed arrays because only this block is shared: a std::string could keep its
  // characters on the child's own heap, where the parent cannot read them.
  char Image[1024] = {};        // the flash image's name, cut short if need be
  char Section[8] = {};         // "TE" or "PE32"
  std::uint64_t DataOffset = 0; // of the section data, in the image file
  std::uint64_t RunsAt = 0;
  std::uint32_t SizeOfImage = 0;
  struct {
    // Eight characters, the longest name a PE section header holds, and the terminator.
    char Name[9];
    std::uint32_t Rva, Size;
  } Sections[16] = {};
  std::size_t SectionCount = 0;
};

// Set in the child.
SharedRun *Shared = nullptr;

// Size must be at least 1. The result is cut to fit and terminated: ten characters into a buffer
// of 8 leave the first seven and a zero at index 7.
void CopyText(char *Into, std::size_t Size, const std::string &Text) {
  const std::size_t Length = std::min(Text.size(), Size - 1);
  std::memcpy(Into, Text.data(), Length);
  Into[Length] = '\0';
}

std::string BuiltEfi() {
  return *BuiltFirmwareFile("QuorvelPei.efi");
}

std::string EmulatedImagePath(const BootCommandOptions &Options) {
  return Options.EmulatedImage.value_or(BuiltEfi());
}

// Only the extension changes, so "out/QuorvelPei.efi" gives "out/QuorvelPei.map".
std::string MapPathOf(const std::string &ImagePath) {
  return std::filesystem::path(ImagePath).replace_extension(".map").string();
}

// Why the link map beside the image gives no usable observer address ("" when it does); noted by
// MakeEmulatedRunner for the report.
std::string MapProblem;

} // namespace

// Returns why the map cannot be used instead of throwing, so the boot still runs, only without the
// module's messages. Emulation is left untouched unless every check passes.
std::string CheckMap(const std::string &MapPath, const image::PeImage &Pe,
                     emu::EmulatorOptions &Emulation) {
  const std::string NotSeen = ": the module's messages are not seen";
  const auto Bytes = ReadInputFileIfPresent(MapPath, kMapSizeLimit);
  if (!Bytes) {
    return "no link map " + MapPath + " beside the image" + NotSeen;
  }
  const std::string Text(Bytes->begin(), Bytes->end());
  const std::optional<std::uint64_t> Rva = emu::FindObserverRva(Text);
  if (!Rva) {
    return MapPath + " names no ObserveFormattedMessage (not a link map of such a module?)" +
           NotSeen;
  }
  // A map without this symbol is accepted; only one that places it elsewhere than the image's
  // entry point shows that the two do not belong together.
  const std::optional<std::uint64_t> Entry =
      image::FindSymbolRva(image::ReadLinkMap(Text), "_ModuleEntryPoint");
  if (Entry && *Entry != Pe.EntryRva) {
    return MapPath + " does not match the image: it puts _ModuleEntryPoint at RVA " +
           emu::HexText(*Entry) + ", the image's entry point is at RVA " +
           emu::HexText(Pe.EntryRva) + NotSeen;
  }
  const bool InCode =
      std::any_of(Pe.Sections.begin(), Pe.Sections.end(), [&](const image::Section &Section) {
        // Either size may be the larger: the raw size is padded to the file alignment, and the
        // virtual size may include zero-filled memory the file does not store. The start is
        // compared before the subtraction, which would otherwise wrap. For a section at 0x1000 of
        // size 0x800, RVA 0x1234 gives 0x234 and is inside.
        const std::uint32_t Size = std::max(Section.VirtualSize, Section.RawSize);
        return (Section.Characteristics & image::kScnMemExecute) != 0 &&
               *Rva >= Section.VirtualAddress && *Rva - Section.VirtualAddress < Size;
      });
  if (!InCode) {
    return MapPath + " puts ObserveFormattedMessage at RVA " + emu::HexText(*Rva) +
           ", which is not in the image's code" + NotSeen;
  }
  emu::ObserveThroughMap(Emulation, Text);
  return "";
}

namespace {

// The build's link map when the image is this build's QuorvelPei.efi (rebased or not, PE32 or
// TE): it then names the channel's observer, and the module's messages are seen.
std::optional<std::string> BuiltMapText(const InPlaceTarget &InPlace) {
  // Any missing file, unreadable build image or difference ends in nullopt, which the caller
  // reports as an image that is not this build's.
  const auto Built = ReadInputFileIfPresent(BuiltEfi(), emu::kMaxImageSize);
  const auto Map = ReadInputFileIfPresent(MapPathOf(BuiltEfi()), kMapSizeLimit);
  if (!Built || !Map) {
    return std::nullopt;
  }
  const std::optional<image::PeImage> BuiltPe = image::ReadPeImage(*Built, nullptr);
  if (!BuiltPe) {
    return std::nullopt;
  }
  // Undo the rebase on a copy; based where the build based it, every section must hold the
  // build's bytes at the same RVA (whatever headers, PE32 or TE, stand before them).
  std::vector<std::uint8_t> Copy(InPlace.Flash.begin() + InPlace.DataOffset, InPlace.Flash.end());
  image::InPlaceView View;
  try {
    // Viewed at address 0, RunsAt is the distance from the first data byte to the start of the
    // image. Taking it from ImageBase gives the address the data needs for the image to land on
    // its base: with ImageBase 0x10000 and a distance of 0x40, the data goes to 0xFFC0.
    const image::InPlaceView Here = image::ViewInPlace(InPlace.SectionType, Copy, 0);
    image::RebaseInPlace(InPlace.SectionType, Copy, BuiltPe->ImageBase - Here.RunsAt);
    View = image::ViewInPlace(InPlace.SectionType, Copy, 0);
  } catch (const image::RebaseError &) {
    return std::nullopt;
  }
  if (View.Pe.EntryRva != BuiltPe->EntryRva ||
      View.Pe.Sections.size() != BuiltPe->Sections.size()) {
    return std::nullopt;
  }
  for (std::size_t I = 0; I < BuiltPe->Sections.size(); ++I) {
    const image::Section &B = BuiltPe->Sections[I];
    const image::Section &S = View.Pe.Sections[I];
    // Compares only bytes that both count as section content and exist in the file. VirtualSize
    // 0x1F0 with RawSize 0x200 compares 0x1F0 bytes and ignores the padding; a VirtualSize of 0
    // falls back to the raw size.
    const std::size_t Length = B.VirtualSize == 0 ? B.RawSize : std::min(B.VirtualSize, B.RawSize);
    // The range checks stand before std::equal, so it reads neither buffer past its end. Each
    // offset is tested before it is subtracted from the size, which keeps the unsigned difference
    // from wrapping.
    if (B.Name != S.Name || B.VirtualAddress != S.VirtualAddress ||
        B.VirtualSize != S.VirtualSize || B.RawOffset > Built->size() ||
        Length > Built->size() - B.RawOffset || S.RawOffset > Copy.size() ||
        Length > Copy.size() - S.RawOffset ||
        !std::equal(Built->begin() + B.RawOffset, Built->begin() + B.RawOffset + Length,
                    Copy.begin() + S.RawOffset)) {
      return std::nullopt;
    }
  }
  return std::string(Map->begin(), Map->end());
}

} // namespace

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &Options,
                                                      const InPlaceTarget *InPlace) {
  if (InPlace != nullptr) {
    emu::EmulatorOptions Emulation;
    Emulation.InPlace =
        emu::InPlaceOptions{InPlace->FlashBase, InPlace->DataOffset, InPlace->SectionType};
    // What the emulator would refuse once the boot runs, refused now with the file and offset.
    try {
      (void)emu::PlanInPlace(InPlace->Flash, *Emulation.InPlace);
      const std::span<const std::uint8_t> Data =
          std::span(InPlace->Flash).subspan(InPlace->DataOffset);
      // Noted before the runner exists, so that the parent can already name the image and section
      // if the emulator aborts at its first instruction.
      ShareInPlace(*InPlace, image::ViewInPlace(InPlace->SectionType, Data,
                                                InPlace->FlashBase + InPlace->DataOffset));
    } catch (const emu::LoadError &Error) {
      // The emulator counts offsets from the start of the mapped flash, so BiosOffset turns them
      // into file offsets: 0x50010 with BiosOffset 0x200000 is reported as 0x250010. An error
      // without an offset points at the section data.
      FailAt(InPlace->ImageName,
             InPlace->Layout.BiosOffset + Error.Offset.value_or(InPlace->DataOffset),
             std::string("the QuorvelPei file's section cannot run: ") + Error.what());
    }
    Emulation.Progress = IsolatedProgress();
    // The build's map is tried only for QuorvelPei itself. Whether an observer address was set
    // afterwards decides what MapProblem says.
    if (const std::optional<std::string> Map =
            InPlace->QuorvelPei ? BuiltMapText(*InPlace) : std::nullopt) {
      emu::ObserveThroughMap(Emulation, *Map);
    }
    MapProblem = Emulation.ObserverRva
                     ? ""
                     : "the image is not this build's QuorvelPei, so no link map is known: the "
                       "module's messages are not seen";
    // In place the boot is a bench for the platform's modules: every PEIM of the image runs.
    auto Runner = std::make_unique<emu::EmulatedModuleRunner>(InPlace->Flash, Emulation);
    Runner->EnterEveryModule();
    return Runner;
  }
  const std::string Path = EmulatedImagePath(Options);
  std::vector<std::uint8_t> Image = ReadInputFile(Path, emu::kMaxImageSize);
  emu::ImageLayout Layout;
  try {
    // This plan serves to refuse a bad image early, with its path, and to give CheckMap the parsed
    // headers. The runner is handed only the bytes and the options.
    Layout = emu::PlanImage(Image, emu::kDefaultLoadAddress);
  } catch (const emu::LoadError &Error) {
    if (Error.Offset) {
      FailAt(Path, *Error.Offset, Error.what());
    }
    FailIn(Path, Error.what());
  }
  emu::EmulatorOptions Emulation;
  Emulation.Progress = IsolatedProgress();
  // Has to come before the runner is made, because CheckMap puts the observer's address into the
  // options the runner is constructed with.
  MapProblem = CheckMap(MapPathOf(Path), Layout.Pe, Emulation);
  return std::make_unique<emu::EmulatedModuleRunner>(std::move(Image), Emulation);
}

// Call it after the boot: the counts, the last fault and the observer's state are read from the
// runner as they stand now. The text and JSON forms are filled side by side.
EntryReport DescribeEntry(const BootCommandOptions &Options, const sim::ModuleRunner &Runner,
                          const InPlaceTarget *InPlace) {
  EntryReport Report;
  // The runner's own type decides which report is made, whatever Options say; a null result means
  // it is not the emulated kind.
  const auto *Emulated = dynamic_cast<const emu::EmulatedModuleRunner *>(&Runner);
  if (Emulated == nullptr) {
    Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
    Report.Json = {{"method", "host build"}};
    return Report;
  }
  const std::string Path = InPlace ? InPlace->ImageName : EmulatedImagePath(Options);
  if (InPlace != nullptr && !InPlace->QuorvelPei) {
    // Nothing of QuorvelPei ran: only where the platform's modules did.
    Report.Text = "QuorvelPei is absent from " + Path +
                  ": its other PEIMs ran in place under "
                  "x86-64 emulation, " +
                  (InPlace->Layout.HasDescriptor ? "the BIOS region" : "the image") +
                  " mapped at 0x" + Hex(InPlace->FlashBase, 0) + "-0x" +
                  Hex(InPlace->FlashBase + InPlace->Flash.size() - 1, 0) + "\n";
    Report.Text += "  " + std::to_string(Emulated->AllInstructions()) +
                   " instructions by the modules in all\n";
    Report.Json = {{"method", "emulated"},
                   {"image", Path},
                   {"quorvel_pei", nullptr},
                   {"all_instructions", Emulated->AllInstructions()},
                   {"in_place",
                    {{"flash_base", Wide(InPlace->FlashBase)},
                     {"flash_size", InPlace->Flash.size()},
                     {"mapping", fv::MappingName(InPlace->Layout.Mapping)},
                     {"mapped_offset", InPlace->Layout.BiosOffset}}}};
    return Report;
  }
  const emu::EmulatorStats Stats = Emulated->Stats();
  std::string Where = " under x86-64 emulation\n";
  // Stays null for a loose image, so "in_place" is still present in the JSON, as null.
  nlohmann::ordered_json InPlaceJson;
  std::string Hint;
  if (InPlace != nullptr) {
    const std::uint64_t DataAddress = InPlace->FlashBase + InPlace->DataOffset;
    const image::InPlaceView View = image::ViewInPlace(
        InPlace->SectionType, std::span(InPlace->Flash).subspan(InPlace->DataOffset), DataAddress);
    const char *Kind = View.Te ? "TE" : "PE32";
    const std::size_t ImageOffset = InPlace->Layout.BiosOffset + InPlace->DataOffset;
    // The mapped range is printed with its last byte included, hence the minus one: a base of
    // 0xFF000000 and a size of 0x1000000 end at 0xFFFFFFFF.
    Where = " (its " + std::string(Kind) + " section data at offset 0x" + Hex(ImageOffset, 0) +
            ") in place under x86-64 emulation, " +
            (InPlace->Layout.HasDescriptor ? "the BIOS region" : "the image") + " mapped at 0x" +
            Hex(InPlace->FlashBase, 0) + "-0x" +
            Hex(InPlace->FlashBase + InPlace->Flash.size() - 1, 0) +
            " (flash mapping: " + fv::MappingName(InPlace->Layout.Mapping) +
            "), the image running at 0x" + Hex(View.RunsAt, 0) +
            (View.Based() ? ", where it is based" : ", based at 0x" + Hex(View.ImageBase, 0)) +
            "\n";
    // The run is still described in full, but Failure is set as well, and the hint gives the
    // command that would rebase the module. The base shown comes from the headers in the flash,
    // not from the build.
    if (!View.Based()) {
      Report.Failure = InPlace->ImageName + ": the " + std::string(Kind) +
                       " image of the section data at offset 0x" + Hex(ImageOffset, 0) +
                       " ran at 0x" + Hex(View.RunsAt, 0) +
                       ", where it is not based (its base is 0x" + Hex(View.ImageBase, 0) +
                       "), so what it did is not what it does on a board";
      Hint = "hint: the " + std::string(Kind) + " image is based at 0x" + Hex(View.ImageBase, 0) +
             " but runs at 0x" + Hex(View.RunsAt, 0) +
             ", so its pointers are wrong where it lies and it does not run in place; rebase it "
             "with `quorvel fv replace " +
             InPlace->ImageName + " " + GuidText(fv::kQuorvelPeiFileGuid) + " " +
             *BuiltFirmwareFile("QuorvelPei.ffs") +
             " --out OUT` (this build's QuorvelPei.ffs, or the FFS file the image was made from; "
             "fv insert and fv replace rebase by default)";
    }
    InPlaceJson = {{"flash_base", Wide(InPlace->FlashBase)},
                   {"flash_size", InPlace->Flash.size()},
                   {"section", Kind},
                   {"mapping", fv::MappingName(InPlace->Layout.Mapping)},
                   {"mapped_offset", InPlace->Layout.BiosOffset},
                   {"data_offset", InPlace->Layout.BiosOffset + InPlace->DataOffset},
                   {"data_address", Wide(DataAddress)},
                   {"image_base", Wide(View.ImageBase)},
                   {"runs_at", Wide(View.RunsAt)},
                   {"based_where_it_lies", View.Based()}};
  }
  Report.Text = "QuorvelPei runs as: " + Path + Where + "  " + std::to_string(Stats.Instructions) +
                " instructions" +
                (InPlace != nullptr ? " (" + std::to_string(Emulated->AllInstructions()) +
                                          " by the modules in all, callbacks included)"
                                    : std::string()) +
                ", " + Counted(Stats.ModuleCalls, "call") + " into the image, " +
                Counted(Stats.ServiceCalls, "service call") + ", " +
                PortAccesses(Stats.PortReads + Stats.PortWrites) + ", " +
                Counted(Stats.Messages, "message") + "\n";
  // The code range is given only when CodeLow is not above CodeHigh; otherwise both ends are null.
  // "all_instructions" is null for a loose image.
  Report.Json = {
      {"method", "emulated"},
      {"image", Path},
      {"instructions", Stats.Instructions},
      {"all_instructions", InPlace != nullptr ? nlohmann::ordered_json(Emulated->AllInstructions())
                                              : nlohmann::ordered_json()},
      {"module_calls", Stats.ModuleCalls},
      {"service_calls", Stats.ServiceCalls},
      {"port_accesses", Stats.PortReads + Stats.PortWrites},
      {"messages", Stats.Messages},
      {"in_place", InPlaceJson},
      {"code_low",
       Wide(Stats.CodeLow <= Stats.CodeHigh ? std::optional(Stats.CodeLow) : std::nullopt)},
      {"code_high",
       Wide(Stats.CodeLow <= Stats.CodeHigh ? std::optional(Stats.CodeHigh) : std::nullopt)}};
  // A problem found while the runner was being set up takes precedence over one the runner reports
  // itself. MakeEmulatedRunner assigns MapProblem on both of its paths, so no text from an earlier
  // runner remains.
  const std::string Problem = !MapProblem.empty() ? MapProblem : Emulated->ObserverProblem();
  if (!Problem.empty()) {
    Report.Text += "  link map: " + Problem + "\n";
  }
  // A run in place has no map beside it; the build's map is the one BuiltMapText compares with, so
  // that is the one named.
  Report.Json["map"] = {
      {"file", MapPathOf(InPlace ? BuiltEfi() : Path)},
      {"problem", Problem.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Problem)}};
  if (const std::optional<emu::Fault> &Fault = Emulated->LastFault()) {
    Report.Text += "  " + Fault->Describe() + "\n";
    Report.Json["fault"] = FaultJson(*Fault);
  } else {
    Report.Json["fault"] = nullptr;
  }
  if (!Hint.empty()) {
    Report.Text += "  " + Hint + "\n";
  }
  Report.Json["hint"] = Hint.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Hint);
  return Report;
}

namespace {

// Everything the child wrote to one of its outputs.
struct ChildOutput {
  std::string Out, Err;
};

// Reads both pipes at once until each has ended. Reading one to its end first could hang: the
// child would block on writing to the other once that pipe was full, and so never close the first.
ChildOutput Drain(int OutFd, int ErrFd) {
  ChildOutput Output;
  pollfd Fds[2] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}};
  std::string *Into[2] = {&Output.Out, &Output.Err};
  int Open = 2;
  while (Open > 0) {
    if (::poll(Fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int I = 0; I < 2; ++I) {
      // A hang-up alone also leads to a read, since the pipe may still hold data; only a read that
      // returns 0 shows the end.
      if (Fds[I].fd < 0 || (Fds[I].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char Chunk[65536];
      const ssize_t Got = ::read(Fds[I].fd, Chunk, sizeof Chunk);
      if (Got > 0) {
        Into[I]->append(Chunk, static_cast<std::size_t>(Got));
      } else if (Got == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe drops out while the other goes on.
        // An interrupted read leaves its pipe open for the next round.
        Fds[I].fd = -1;
        --Open;
      }
    }
  }
  return Output;
}

// The last line the emulator printed before it died ("...: tcg fatal error"), if any.
std::string LastLine(const std::string &Text) {
  std::size_t End = Text.find_last_not_of("\r\n");
  if (End == std::string::npos) {
    return "";
  }
  const std::size_t Start = Text.find_last_of('\n', End);
  return Text.substr(Start == std::string::npos ? 0 : Start + 1,
                     End - (Start == std::string::npos ? 0 : Start + 1) + 1);
}

// The child: the boot as without isolation, its exit code as main would give it.
[[noreturn]] void RunChild(const std::function<int()> &Boot, int OutFd, int ErrFd) {
  ::dup2(OutFd, STDOUT_FILENO);
  ::dup2(ErrFd, STDERR_FILENO);
  ::close(OutFd);
  ::close(ErrFd);
  int Code = kExitUsage;
  try {
    Code = Boot();
  } catch (const InputError &Error) {
    Code = ReportError(Error.what(), Error.Fields(), kExitUsage);
  } catch (const std::exception &Error) {
    Code = ReportError(Error.what(), {}, kExitUsage);
  }
  // _exit flushes no C++ streams, so both are flushed by hand. A failed flush of standard output
  // overrides the boot's code, because the report would be incomplete.
  if (!std::cout.flush()) {
    std::cerr << ErrorLines("cannot write to standard output");
    Code = kExitUsage;
  }
  std::cerr.flush();
  ::_exit(Code);
}

} // namespace

emu::EmulatorProgress *IsolatedProgress() {
  return Shared != nullptr ? &Shared->Progress : nullptr;
}

void ShareInPlace(const InPlaceTarget &InPlace, const image::InPlaceView &View) {
  if (Shared == nullptr) {
    return;
  }
  Shared->InPlace = true;
  CopyText(Shared->Image, sizeof Shared->Image, InPlace.ImageName);
  CopyText(Shared->Section, sizeof Shared->Section, View.Te ? "TE" : "PE32");
  Shared->DataOffset = InPlace.Layout.BiosOffset + InPlace.DataOffset;
  Shared->RunsAt = View.RunsAt;
  Shared->SizeOfImage = View.Pe.SizeOfImage;
  Shared->SectionCount = 0;
  for (const image::Section &S : View.Pe.Sections) {
    // Sections beyond the sixteenth are left out of the parent's picture of the image; the run
    // itself is not affected.
    if (Shared->SectionCount == std::size(Shared->Sections)) {
      break;
    }
    auto &Into = Shared->Sections[Shared->SectionCount++];
    CopyText(Into.Name, sizeof Into.Name, S.Name);
    Into.Rva = S.VirtualAddress;
    Into.Size = std::max(S.VirtualSize, S.RawSize);
  }
}

nlohmann::ordered_json FaultJson(const emu::Fault &Fault) {
  return {{"kind", emu::FaultKindName(Fault.Kind)},
          {"address", Wide(Fault.Address)},
          {"instruction", Wide(Fault.InstructionAddress)},
          {"where", Fault.Where},
          {"last_service", Fault.LastService},
          {"detail", Fault.Detail},
          {"mnemonic", Fault.Mnemonic.empty() ? nlohmann::ordered_json()
                                              : nlohmann::ordered_json(Fault.Mnemonic)},
          {"text", Fault.Describe()}};
}

// Runs Boot in a forked child, so an abort inside the emulator ends only that process. If the
// child exits, its output is repeated and its exit code returned; if a signal ends it, the parent
// builds a fault from the shared notes and returns kExitFailure.
int RunEmulatedIsolated(bool Json, const std::string &ImagePath, const std::function<int()> &Boot) {
  // The mapping is shared so that the child's writes reach the parent; in a private one they would
  // be lost with the child.
  void *Memory =
      ::mmap(nullptr, sizeof(SharedRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int OutPipe[2], ErrPipe[2];
  if (Memory == MAP_FAILED || ::pipe2(OutPipe, O_CLOEXEC) != 0 ||
      ::pipe2(ErrPipe, O_CLOEXEC) != 0) {
    Fail(std::string("--emulate: cannot start the emulator's process: ") + std::strerror(errno));
  }
  auto *Run = new (Memory) SharedRun{};
  // Text still buffered at the fork would be copied into the child and printed a second time from
  // there.
  std::cout.flush();
  std::cerr.flush();
  const pid_t Child = ::fork();
  if (Child < 0) {
    Fail(std::string("--emulate: cannot start the emulator's process: ") + std::strerror(errno));
  }
  if (Child == 0) {
    ::close(OutPipe[0]);
    ::close(ErrPipe[0]);
    Shared = Run;
    RunChild(Boot, OutPipe[1], ErrPipe[1]);
  }
  ::close(OutPipe[1]);
  ::close(ErrPipe[1]);
  // The parent's write ends have to be closed by now, or the pipes would never report their end
  // and this would wait for ever.
  const ChildOutput Output = Drain(OutPipe[0], ErrPipe[0]);
  ::close(OutPipe[0]);
  ::close(ErrPipe[0]);
  int Status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe could not exit. A signal
  // that interrupts the wait only repeats it.
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  // Copied before the memory is unmapped; Seen refers to the copy and stays valid for the rest of
  // the function.
  const SharedRun Told = *Run;
  const emu::EmulatorProgress &Seen = Told.Progress;
  ::munmap(Memory, sizeof(SharedRun));

  // Standard output is repeated in full before standard error, so the order between the two is not
  // kept.
  if (WIFEXITED(Status)) {
    std::cout << Output.Out;
    std::cerr << Output.Err;
    return WEXITSTATUS(Status);
  }

  // The emulator took its process down: describe where, as any other fault is described.
  const std::string Path =
      Told.InPlace ? std::string(Told.Image, strnlen(Told.Image, sizeof Told.Image)) : ImagePath;
  const int Signal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
  emu::Fault Fault;
  Fault.Kind = emu::FaultKind::EmulatorAbort;
  // The last block is the closer position; the start of the last call is used when no block was
  // noted. If both are 0 the address is 0 and no place in the image is looked up.
  Fault.Address = Seen.LastBlock != 0 ? Seen.LastBlock : Seen.LastCall;
  Fault.InstructionAddress = Fault.Address;
  // The length is bounded because the child may have died while writing the name, before its
  // terminator.
  Fault.LastService =
      std::string(Seen.LastService, strnlen(Seen.LastService, sizeof Seen.LastService));
  nlohmann::ordered_json InPlaceJson;
  std::string Running;
  if (Told.InPlace) {
    // Where the image lay in the flash, as the child saw it.
    emu::ImageLayout Layout;
    // Rebuilt from the child's notes alone, so nothing has to be read from the flash image again.
    // With RunsAt 0xFFE50000, a fault at 0xFFE51234 has RVA 0x1234.
    Layout.Base = Told.RunsAt;
    Layout.MappedSize = Told.SizeOfImage;
    for (std::size_t I = 0; I < Told.SectionCount; ++I) {
      Layout.Sections.push_back(
          {std::string(Told.Sections[I].Name), Told.Sections[I].Rva, Told.Sections[I].Size, 0});
    }
    if (Fault.Address != 0 && Layout.Contains(Fault.Address)) {
      Fault.Where = "image " + Layout.Describe(Fault.Address);
    }
    Running = std::string(" running the ") + Told.Section + " section data at offset 0x" +
              Hex(Told.DataOffset, 0) + " of " + Path + " in place";
    InPlaceJson = {{"section", Told.Section},
                   {"data_offset", Told.DataOffset},
                   {"runs_at", Wide(Told.RunsAt)}};
  } else {
    // A failure to read or plan the image must not replace the report of the abort, so the fault
    // then keeps its bare address.
    try {
      const std::vector<std::uint8_t> Image = ReadInputFile(Path, emu::kMaxImageSize);
      const emu::ImageLayout Layout = emu::PlanImage(Image, emu::kDefaultLoadAddress);
      if (Fault.Address != 0 && Layout.Contains(Fault.Address)) {
        Fault.Where = "image " + Layout.Describe(Fault.Address);
      }
    } catch (const std::exception &) {
      // The image was read and placed by the child; without it here the address stands alone.
    }
  }
  // On an abort the child's output is not repeated; only the last line of its standard error goes
  // into the detail.
  const std::string Said = LastLine(Output.Err);
  Fault.Detail = "the CPU emulator aborted" + Running + " (signal " + std::to_string(Signal) +
                 ", " + (Signal != 0 ? strsignal(Signal) : "unknown") + ") in code at or after " +
                 (Seen.LastBlock != 0 ? "this block" : "this call's start") +
                 (Said.empty() ? "" : ": " + Said) + "; nothing was saved";
  // With JSON the report goes to standard output, and the plain error still follows on standard
  // error.
  if (Json) {
    PrintJson({{"status", Wide(emu::kEmulationAborted)},
               {"status_text", StatusText(emu::kEmulationAborted)},
               {"entry",
                {{"method", "emulated"},
                 {"image", Path},
                 {"in_place", InPlaceJson},
                 {"fault", FaultJson(Fault)}}}});
  }
  std::cerr << ErrorLines(Fault.Describe());
  return kExitFailure;
}

#else

// With no emulator no module can run in place, so the search has no result.
std::optional<std::pair<std::size_t, InPlaceTarget>>
PlatformModuleInPlace(const std::vector<LoadedImage> &) {
  return std::nullopt;
}

std::unique_ptr<sim::ModuleRunner> MakeEmulatedRunner(const BootCommandOptions &,
                                                      const InPlaceTarget *) {
  Fail("--emulate: this quorvel was built without the emulator (QUORVEL_FIRMWARE=OFF)");
}

EntryReport DescribeEntry(const BootCommandOptions &, const sim::ModuleRunner &,
                          const InPlaceTarget *) {
  EntryReport Report;
  Report.Text = "QuorvelPei runs as: the host build linked into quorvel\n";
  Report.Json = {{"method", "host build"}};
  return Report;
}

// There is no emulator to abort here, so the boot runs in this process and its exceptions reach
// the caller directly.
int RunEmulatedIsolated(bool, const std::string &, const std::function<int()> &Run) {
  return Run();
}

emu::EmulatorProgress *IsolatedProgress() {
  return nullptr;
}

void ShareInPlace(const InPlaceTarget &, const image::InPlaceView &) {}

#endif

} // namespace quorvel::tool
