// `ffs pack` and `ffs show`: a module's FFS file built with the firmware's own packaging
// (image/PeimPackage, fv/ModuleFile), and any FFS file read back with the volume reader.
#include "tools/Commands.h"

#include "tools/FirmwareImages.h"
#include "tools/ToolSupport.h"

#include "fv/Depex.h"
#include "fv/FvReader.h"
#include "image/PeimPackage.h"
#include "sim/SafeFile.h"

#include <iostream>

namespace quorvel::tool {
namespace {

constexpr std::size_t kModuleSizeLimit = 64u << 20;
constexpr std::size_t kDepexFileLimit = 1u << 20;

struct TypeName {
  const char *Name;
  std::uint8_t Type;
};
constexpr TypeName kTypes[] = {
    {"peim", fv::kFileTypePeim},        {"pei-core", fv::kFileTypePeiCore},
    {"sec", fv::kFileTypeSecurityCore}, {"combined", fv::kFileTypeCombinedPeimDriver},
    {"driver", fv::kFileTypeDriver},    {"freeform", fv::kFileTypeFreeform},
    {"raw", fv::kFileTypeRaw}};

// UTF-8 text as UTF-16 code units (surrogate pairs past U+FFFF); What names the option.
std::u16string Utf16Option(const std::string &What, const std::string &Text) {
  std::u16string Out;
  for (std::size_t At = 0; At < Text.size();) {
    std::uint32_t Code = 0;
    const std::size_t Length = DecodeUtf8(Text, At, Code);
    if (Length == 0) {
      Fail(What + " \"" + EchoText(Text) + "\": not UTF-8 text");
    }
    if (Code == 0) {
      Fail(What + ": a NUL character would end the name early");
    }
    if (Code > 0xFFFF) {
      Code -= 0x10000;
      Out.push_back(static_cast<char16_t>(0xD800 + (Code >> 10)));
      Out.push_back(static_cast<char16_t>(0xDC00 + (Code & 0x3FF)));
    } else {
      Out.push_back(static_cast<char16_t>(Code));
    }
    At += Length;
  }
  return Out;
}

std::string TextOf(std::span<const std::uint8_t> Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}

// What a section's data says, for the sections whose data is a value: the dependency expression
// decoded, the name, the version.
struct SectionValue {
  std::string Text; // for the listing, empty for none
  nlohmann::ordered_json Json;
};

SectionValue ValueOf(std::span<const std::uint8_t> File, const fv::SectionInfo &Section) {
  const std::span<const std::uint8_t> Data =
      File.subspan(Section.DataOffset, Section.Offset + Section.Size - Section.DataOffset);
  SectionValue Value;
  switch (Section.Type) {
  case fv::kSectionPeiDepex:
  case fv::kSectionDxeDepex: {
    std::string Why;
    const auto Text = fv::DecodeDepex(Data, &Why);
    Value.Text = Text ? "depends on " + *Text : "dependency expression not readable: " + Why;
    Value.Json = {{"depex", Text ? nlohmann::ordered_json(*Text) : nlohmann::ordered_json()},
                  {"depex_bytes", HexBytes(Data)},
                  {"depex_problem", Text ? nlohmann::ordered_json() : nlohmann::ordered_json(Why)}};
    break;
  }
  case fv::kSectionUserInterface: {
    const std::string Name = fv::DecodeUtf16(Data);
    Value.Text = "name \"" + EchoText(Name) + "\"";
    Value.Json = {{"name", Name}};
    break;
  }
  case fv::kSectionVersion: {
    if (Data.size() < 2) {
      Value.Text = "version section without its build number";
      Value.Json = {{"build_number", nullptr}, {"version", nullptr}};
      break;
    }
    const unsigned Build = Data[0] | Data[1] << 8;
    const std::string Version = fv::DecodeUtf16(Data.subspan(2));
    Value.Text = "version \"" + EchoText(Version) + "\", build " + std::to_string(Build);
    Value.Json = {{"build_number", Build}, {"version", Version}};
    break;
  }
  default:
    break;
  }
  return Value;
}

void SectionLines(std::span<const std::uint8_t> File, const std::vector<fv::SectionInfo> &List,
                  int Depth, std::string &Text) {
  for (const fv::SectionInfo &Section : List) {
    Text += std::string(2 * Depth, ' ') + "section " + SectionTypeName(Section.Type) + " at 0x" +
            Hex(Section.Offset, 0) + ", " + std::to_string(Section.Size) + " bytes, data at 0x" +
            Hex(Section.DataOffset, 0);
    if (Section.Definition) {
      Text += ", GUID {" + GuidText(*Section.Definition) + "}";
    }
    if (!Section.Note.empty()) {
      Text += ": " + Section.Note;
    }
    // Decompressed children count their offsets in other bytes: only values in the file's own.
    const SectionValue Value = ValueOf(File, Section);
    Text += (Value.Text.empty() ? std::string() : ": " + Value.Text) + "\n";
    if (Section.Opened != fv::Opening::Decompressed) {
      SectionLines(File, Section.Children, Depth + 1, Text);
    } else if (Section.Decompressed) {
      SectionLines(*Section.Decompressed, Section.Children, Depth + 1, Text);
    }
  }
}

nlohmann::ordered_json SectionsJson(std::span<const std::uint8_t> File,
                                    const std::vector<fv::SectionInfo> &List) {
  nlohmann::ordered_json Out = nlohmann::ordered_json::array();
  for (const fv::SectionInfo &Section : List) {
    nlohmann::ordered_json Json = {
        {"type", SectionTypeName(Section.Type)},
        {"type_value", Section.Type},
        {"offset", Section.Offset},
        {"size", Section.Size},
        {"data_offset", Section.DataOffset},
        {"definition", Section.Definition ? nlohmann::ordered_json(GuidText(*Section.Definition))
                                          : nlohmann::ordered_json()},
        {"note",
         Section.Note.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Section.Note)}};
    const SectionValue Value = ValueOf(File, Section);
    if (!Value.Json.is_null()) {
      Json.update(Value.Json);
    }
    const std::span<const std::uint8_t> Inner =
        Section.Opened == fv::Opening::Decompressed && Section.Decompressed
            ? std::span<const std::uint8_t>(*Section.Decompressed)
            : File;
    Json["sections"] = SectionsJson(Inner, Section.Children);
    Out.push_back(std::move(Json));
  }
  return Out;
}

std::string AttributesText(std::uint8_t Attributes) {
  std::string Text = "attributes 0x" + Hex(Attributes, 2) + " (data alignment " +
                     std::to_string(fv::FileDataAlignment(Attributes));
  if (Attributes & fv::kFileAttrChecksum) {
    Text += ", data checksum";
  }
  if (Attributes & fv::kFileAttrLargeFile) {
    Text += ", large file";
  }
  if (Attributes & fv::kFileAttrFixed) {
    Text += ", fixed";
  }
  return Text + ")";
}

} // namespace

int RunFfsPack(const FfsPackOptions &Options) {
  image::ModulePackage Package;
  const std::optional<EFI_GUID> Guid = ParseRegistryGuid(Options.Guid, true);
  if (!Guid) {
    Fail("--guid \"" + EchoText(Options.Guid) + "\": not a GUID in registry form");
  }
  Package.Name = *Guid;
  bool Known = false;
  for (const TypeName &Type : kTypes) {
    if (Options.Type == Type.Name) {
      Package.Type = Type.Type;
      Known = true;
    }
  }
  if (!Known) {
    Fail("--type \"" + EchoText(Options.Type) +
         "\": one of peim, pei-core, sec, combined, driver, freeform, raw");
  }
  Package.Form = Options.Te ? image::ExecutableForm::Te : image::ExecutableForm::Pe32;
  if (Options.Align) {
    const auto Align = ParseNumber(*Options.Align);
    if (!Align || *Align == 0 || *Align > 0xFFFFFFFF) {
      Fail("--align \"" + EchoText(*Options.Align) + "\": not a power of two up to 65536");
    }
    Package.Alignment = static_cast<std::uint32_t>(*Align);
  }
  if (Options.Name) {
    Package.UiName = Utf16Option("--name", *Options.Name);
  }
  if (Options.Version) {
    Package.Version = Utf16Option("--version", *Options.Version);
  }
  std::optional<std::string> Expression = Options.Depex;
  std::string ExpressionFrom = "--depex";
  if (Options.DepexFile) {
    Expression = TextOf(ReadInputFile(*Options.DepexFile, kDepexFileLimit));
    ExpressionFrom = *Options.DepexFile;
  }
  if (Expression) {
    std::string Why;
    Package.Depex = fv::CompileDepex(*Expression, &Why);
    if (!Package.Depex) {
      Fail(ExpressionFrom + ": not a dependency expression: " + Why);
    }
  }
  if (sim::SameFile(Options.Module, Options.Out)) {
    Fail("--out " + Options.Out + " names the module itself; give another file");
  }
  const std::vector<std::uint8_t> Module = ReadInputFile(Options.Module, kModuleSizeLimit);
  std::string Why;
  const auto File = image::PackageModule(Module, Package, &Why);
  if (!File) {
    FailIn(Options.Module, Why);
  }
  WriteFileReplacing(Options.Out, File->File);

  const bool Executable = File->ExecutableSectionSize != 0;
  const std::string Form = File->Form == image::ExecutableForm::Te ? "TE" : "PE32";
  if (Options.Json) {
    PrintJson({{"out", Options.Out},
               {"size", File->File.size()},
               {"guid", GuidText(Package.Name)},
               {"type", FileTypeName(Package.Type)},
               {"type_value", Package.Type},
               {"large", File->Large},
               {"executable_section",
                Executable ? nlohmann::ordered_json(Form) : nlohmann::ordered_json()},
               {"executable_section_size", File->ExecutableSectionSize},
               {"padding", File->Padding},
               {"data_alignment", File->DataAlignment},
               {"depex", Expression ? nlohmann::ordered_json(
                                          fv::DecodeDepex(*Package.Depex, nullptr).value_or(""))
                                    : nlohmann::ordered_json()}});
    return kExitSuccess;
  }
  std::cout << Options.Out << ": " << File->File.size() << " bytes, " << FileTypeName(Package.Type)
            << " {" << GuidText(Package.Name) << "}" << (File->Large ? ", FFS3 large file" : "");
  if (Executable) {
    std::cout << ", " << Form << " section " << File->ExecutableSectionSize << " bytes";
    if (File->Padding != 0) {
      std::cout << " behind a " << File->Padding << "-byte RAW section";
    }
  }
  std::cout << ", data alignment " << File->DataAlignment;
  if (Expression) {
    std::cout << ", depends on " << fv::DecodeDepex(*Package.Depex, nullptr).value_or("");
  }
  std::cout << "\n";
  return kExitSuccess;
}

int RunFfsShow(const FfsShowOptions &Options) {
  const std::vector<std::uint8_t> Bytes = ReadInputFile(Options.File, kImageSizeLimit);
  const fv::LoneFile Read = fv::ReadFfsFile(Bytes);
  std::string Message;
  for (const fv::Problem &Problem : Read.Problems) {
    Message += (Message.empty() ? "" : "\n") + Options.File + ": offset 0x" +
               Hex(Problem.Offset, 0) + ": " + Problem.What;
  }
  const fv::FileInfo *File = Read.File ? &*Read.File : nullptr;
  if (Options.Json) {
    nlohmann::ordered_json Problems = nlohmann::ordered_json::array();
    for (const fv::Problem &Problem : Read.Problems) {
      Problems.push_back({{"offset", Problem.Offset}, {"what", Problem.What}});
    }
    nlohmann::ordered_json Json = {{"file", Options.File}, {"size", Bytes.size()}};
    if (File != nullptr) {
      Json.update(
          {{"guid", GuidText(File->Name)},
           {"type", FileTypeName(File->Type)},
           {"type_value", File->Type},
           {"file_size", Wide(File->Size)},
           {"header_size", File->HeaderSize},
           {"attributes", File->Attributes},
           {"data_alignment", fv::FileDataAlignment(File->Attributes)},
           {"erase_polarity", Read.ErasePolarity},
           {"state", File->State},
           {"live", File->Live},
           {"header_checksum_ok", File->HeaderChecksumOk},
           {"data_checksum_ok", File->DataChecksumOk},
           {"name", File->UserInterfaceName ? nlohmann::ordered_json(*File->UserInterfaceName)
                                            : nlohmann::ordered_json()},
           {"sections", SectionsJson(Bytes, File->Sections)}});
    }
    Json["problems"] = Problems;
    Json["sound"] = Read.Problems.empty();
    Json["error"] = Read.Problems.empty()
                        ? nlohmann::ordered_json()
                        : ErrorJson(Message, {{"file", Options.File}}, kExitUsage);
    PrintJson(Json);
  } else {
    std::string Text = Options.File + ": " + std::to_string(Bytes.size()) + " bytes";
    if (File != nullptr) {
      Text += ", file {" + GuidText(File->Name) + "} " + FileTypeName(File->Type) + ", " +
              std::to_string(File->Size) + " bytes (" + std::to_string(File->HeaderSize) +
              "-byte header), " + AttributesText(File->Attributes) + ", state 0x" +
              Hex(File->State, 2) + " for erase polarity " + (Read.ErasePolarity ? "1" : "0") +
              (File->Live ? "" : ", not live") + "\n";
      SectionLines(Bytes, File->Sections, 1, Text);
    } else {
      Text += "\n";
    }
    std::cout << Text;
  }
  if (!Read.Problems.empty()) {
    std::cerr << ErrorLines(Message);
    return kExitUsage;
  }
  return kExitSuccess;
}

} // namespace quorvel::tool
