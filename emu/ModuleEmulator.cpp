#include "emu/ModuleEmulator.h"

#include "emu/InstructionCheck.h"

#include "backend/host/HostPlatform.h"
#include "image/Rebase.h"
#include "progress/MessageObserver.h"
#include "progress/PortIo.h"

#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::emu {
namespace {

std::string Hex(std::uint64_t Value) {
  return HexText(Value);
}

// Calls into the image that may be active at once, each on a CPU of its own: depths 0 to 3 run, a
// fifth call is a NestingTooDeep fault.
constexpr std::size_t kMaxNesting = 4;
constexpr std::size_t kNestedStackGap = 0x100; // left free below the outer CPU's stack pointer
// Put into registers that a callee may overwrite, so code that counts on one keeping its value
// reads this instead. It is not a canonical x86-64 address, so using it as a pointer meets no
// mapping.
constexpr std::uint64_t kVolatilePoison = 0xBADC0FFEE0DDF00Dull;

// Host memory at a fixed address, so emulated and host addresses agree.
class HostRegion {
public:
  // Takes exactly this range or throws. With MAP_FIXED_NOREPLACE the kernel refuses a range in
  // use, where plain MAP_FIXED would silently replace what lies there. Address must be
  // page-aligned.
  HostRegion(std::uint64_t Address, std::size_t Size, const char *What)
      : Address_(Address), Size_(Size) {
    void *Want = reinterpret_cast<void *>(Address);
    void *Got = mmap(Want, Size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know the flag takes the address as a hint and may answer with another
    // one, hence the comparison with Want.
    if (Got == MAP_FAILED || Got != Want) {
      const int Error = errno;
      if (Got != MAP_FAILED) {
        munmap(Got, Size);
      }
      // EEXIST: the range is taken in this process (another emulator, or address space the
      // process reserves, such as a sanitizer's shadow memory).
      throw std::runtime_error(
          "cannot place the emulator's " + std::string(What) + " at " + Hex(Address) + "-" +
          Hex(Address + Size - 1) + ": " + std::strerror(Error) +
          (Error == EEXIST ? " (that memory is taken in this process: another emulator alive, or "
                             "address space reserved, such as a sanitizer's shadow memory)"
                           : ""));
    }
  }
  ~HostRegion() { munmap(reinterpret_cast<void *>(Address_), Size_); }
  // Not copyable, since two owners would unmap the same range twice.
  HostRegion(const HostRegion &) = delete;
  HostRegion &operator=(const HostRegion &) = delete;

  std::uint8_t *Data() const { return reinterpret_cast<std::uint8_t *>(Address_); }
  std::uint64_t Address() const { return Address_; }
  std::size_t Size() const { return Size_; }
  std::span<std::uint8_t> Bytes() const { return {Data(), Size_}; }
  // Binds host code only; what the emulated CPU may do is set by the permissions in Mapping. Call
  // it after the last host write to the region, as a later one would crash the process.
  void ReadOnly() const { mprotect(Data(), Size_, PROT_READ); }

private:
  std::uint64_t Address_;
  std::size_t Size_;
};

// What the emulated CPU may do with a range of addresses.
struct Mapping {
  std::uint64_t Address = 0;
  std::size_t Size = 0;
  std::uint32_t Perms = 0;
  std::string Name;
  bool Contains(std::uint64_t A) const { return A >= Address && A - Address < Size; }
  // Compares with the bytes that are left instead of adding, so a huge Length cannot wrap. In a
  // block of 0x1000 bytes at 0x1000, 8 bytes at 0x1FF8 fit, while at 0x1FFC only 4 remain and the
  // range is refused.
  bool ContainsRange(std::uint64_t A, std::uint64_t Length) const {
    return Contains(A) && Length <= Size - (A - Address);
  }
};

// The Microsoft x64 convention counts RDI and RSI as callee-saved, unlike the System V one. The
// order must match kCalleeSavedNames, which Run indexes with the same number.
constexpr std::array<int, 8> kCalleeSaved = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI,
                                             UC_X86_REG_RSI, UC_X86_REG_R12, UC_X86_REG_R13,
                                             UC_X86_REG_R14, UC_X86_REG_R15};
constexpr std::array<const char *, 8> kCalleeSavedNames = {"RBX", "RBP", "RDI", "RSI",
                                                           "R12", "R13", "R14", "R15"};
// RAX is volatile as well but left out, because ServeStub returns the status in it.
constexpr std::array<int, 6> kVolatile = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                          UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11};

// Nothing the module can reach lies here: a memory hook on it is never called, but its presence
// makes the CPU emulator keep the instruction pointer exact at every memory access, so a memory
// fault names its own instruction rather than the start of its translated block.
constexpr std::uint64_t kNowhere = ~std::uint64_t{0};

// The layout of the image that runs where its section data lies in the flash: nothing is placed,
// the bytes in flash are the image in memory.
} // namespace

ImageLayout PlanInPlace(std::span<const std::uint8_t> Flash, const InPlaceOptions &Place) {
  if (Place.DataOffset >= Flash.size()) {
    throw LoadError("the section data at offset " + Hex(Place.DataOffset) +
                    " lies outside the flash image");
  }
  if (Place.FlashBase > ~std::uint64_t{0} - Flash.size() - kPageSize) {
    throw LoadError("a flash image at " + Hex(Place.FlashBase) + " would pass the end of memory");
  }
  const std::span<const std::uint8_t> Data = Flash.subspan(Place.DataOffset);
  const std::uint64_t DataAddress = Place.FlashBase + Place.DataOffset;
  image::InPlaceView View;
  try {
    View = image::ViewInPlace(Place.SectionType, Data, DataAddress);
  } catch (const image::RebaseError &Error) {
    throw LoadError(Error.what(),
                    Error.Offset ? std::optional<std::uint64_t>(Place.DataOffset + *Error.Offset)
                                 : std::nullopt);
  }
  const std::uint64_t FlashEnd = Place.FlashBase + Flash.size();
  // Offsets in the flash image, for the error.
  const auto At = [&](std::uint64_t InImage) { return Place.DataOffset + InImage; };
  if (View.Pe.SizeOfImage == 0 || View.Pe.SizeOfImage > kMaxImageSize) {
    throw LoadError("SizeOfImage " + Hex(View.Pe.SizeOfImage) + " is out of range",
                    At(View.Pe.SizeOfImageAt));
  }
  // The sections must lie in the flash; the headers need not (a TE image's base lies before its
  // header, where the stripped PE headers would have been).
  for (std::size_t I = 0; I < View.Pe.Sections.size(); ++I) {
    const image::Section &S = View.Pe.Sections[I];
    const std::uint64_t Size = std::max(S.VirtualSize, S.RawSize);
    const std::uint64_t Address = View.RunsAt + S.VirtualAddress;
    if (Address < Place.FlashBase || Address > FlashEnd || Size > FlashEnd - Address) {
      throw LoadError("section " + S.Name + " of the image based at " + Hex(View.RunsAt) +
                          " does not lie inside the flash image",
                      At(View.Pe.SectionTableOffset + 40 * I));
    }
  }
  ImageLayout Layout;
  Layout.Base = View.RunsAt;
  Layout.MappedSize = View.Pe.SizeOfImage;
  Layout.EntryRva = View.Pe.EntryRva;
  bool EntryInCode = false;
  for (const image::Section &S : View.Pe.Sections) {
    if (S.Characteristics & image::kScnLinkRemove) {
      continue;
    }
    PlacedSection P{S.Name, S.VirtualAddress, std::max(S.VirtualSize, S.RawSize),
                    S.Characteristics};
    if (P.Executable() && P.Rva <= View.Pe.EntryRva && View.Pe.EntryRva - P.Rva < P.Size) {
      EntryInCode = true;
    }
    Layout.Sections.push_back(P);
  }
  if (!EntryInCode) {
    throw LoadError("the entry point RVA " + Hex(View.Pe.EntryRva) + " is not in a code section",
                    At(View.Pe.EntryRvaAt));
  }
  if (const std::string Problem = image::ImportProblem(View.Pe, Data); !Problem.empty()) {
    throw LoadError(Problem, At(View.Pe.DirectoriesAt + 8 * image::kDirImport));
  }
  Layout.Pe = std::move(View.Pe);
  return Layout;
}

const char *FaultKindName(FaultKind Kind) {
  switch (Kind) {
  case FaultKind::ReadUnmapped:
    return "read of unmapped memory";
  case FaultKind::WriteUnmapped:
    return "write to unmapped memory";
  case FaultKind::FetchUnmapped:
    return "execution of unmapped memory";
  case FaultKind::WriteIntoImage:
    return "write into the image";
  case FaultKind::WriteProtected:
    return "write to read-only memory";
  case FaultKind::ReadProtected:
    return "read of protected memory";
  case FaultKind::FetchNonExecutable:
    return "execution of data";
  case FaultKind::StackOverflow:
    return "stack overflow";
  case FaultKind::InvalidInstruction:
    return "invalid instruction";
  case FaultKind::ForbiddenInstruction:
    return "instruction a PEIM never executes";
  case FaultKind::ProcessorException:
    return "processor exception";
  case FaultKind::Halt:
    return "halt";
  case FaultKind::InstructionBudget:
    return "instruction budget exhausted";
  case FaultKind::PortAccessWidth:
    return "port access wider than a byte";
  case FaultKind::BadServiceArgument:
    return "bad service argument";
  case FaultKind::UnprovidedService:
    return "service not provided";
  case FaultKind::StrayStubJump:
    return "jump into the service stubs";
  case FaultKind::CallingConvention:
    return "calling convention broken";
  case FaultKind::NestingTooDeep:
    return "callbacks nested too deeply";
  case FaultKind::HostError:
    return "host error";
  case FaultKind::EmulatorAbort:
    return "emulator abort";
  }
  return "fault";
}

std::string Fault::Describe() const {
  std::string Text = std::string("emulation fault: ") + FaultKindName(Kind) + " at " + Hex(Address);
  if (!Where.empty()) {
    Text += " (" + Where + ")";
  }
  if (!Mnemonic.empty()) {
    Text += ": " + Mnemonic;
  }
  if (InstructionAddress != Address) {
    Text += ", instruction at " + Hex(InstructionAddress);
  }
  Text += ", last service: " + (LastService.empty() ? std::string("none") : LastService);
  if (!Detail.empty()) {
    Text += "; " + Detail;
  }
  return Text;
}

namespace {

// Returns the first symbol that matches either as a plain C name or as a mangled function at
// global scope; rfind with position 0 is a prefix test. For the name Foo, both "Foo" and
// "?Foo@@YAXXZ" match, while "?FooBar@@YAXXZ" does not.
std::optional<std::uint64_t> FindFunctionRva(const std::string &MapText, const std::string &Name) {
  const image::LinkMap Map = image::ReadLinkMap(MapText);
  for (const image::MapSymbol &Symbol : Map.Symbols) {
    // C++ linkage under the Microsoft mangling: "?Name@@...".
    if (Symbol.Name == Name || Symbol.Name.rfind("?" + Name + "@@", 0) == 0) {
      return Symbol.Rva;
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::uint64_t> FindObserverRva(const std::string &MapText) {
  return FindFunctionRva(MapText, "ObserveFormattedMessage");
}

std::optional<std::uint64_t> FindTextWantedRva(const std::string &MapText) {
  return FindFunctionRva(MapText, "MessageTextWanted");
}

// Overwrites both fields, also with an empty value when the map lacks the symbol; MakeCpu then
// installs no hook for it.
void ObserveThroughMap(EmulatorOptions &Options, const std::string &MapText) {
  Options.ObserverRva = FindObserverRva(MapText);
  Options.TextWantedRva = FindTextWantedRva(MapText);
}

struct ModuleEmulator::Impl {
  // One emulated CPU. All of them map the same host memory.
  struct Cpu {
    Impl *Owner = nullptr;
    uc_engine *Uc = nullptr;
    std::vector<uc_hook> Hooks;
    std::unordered_map<std::uint64_t, std::uint32_t> BlockInstructions; // by block address
    // Blocks being run once instruction by instruction (see BlockNeedsChecks): the code hook on the
    // block and where the block ends, by block address.
    std::unordered_map<std::uint64_t, std::pair<uc_hook, std::uint64_t>> Checking;
    std::uint64_t CheckedAt = 0; // the instruction of such a block about to run, when one is
    // The Foundation blocks mapped into this CPU so far (by address): they are mapped when the
    // module first touches them, so a boot over thousands of volumes maps only those it reads.
    std::unordered_map<std::uint64_t, Mapping> FoundationMapped;
    ~Cpu() {
      // Null when uc_open did not succeed, in which case there is nothing to close.
      if (Uc != nullptr) {
        uc_close(Uc);
      }
    }
  };

  sim::PeiFoundation &Foundation;
  EmulatorOptions Options;
  ImageLayout Layout;
  std::unique_ptr<HostRegion> Stubs;
  std::unique_ptr<HostRegion> Stack;
  std::unique_ptr<HostRegion> Image;
  std::vector<Mapping> Mappings; // ours first, then the Foundation's blocks
  std::size_t OwnMappings = 0;
  std::vector<std::unique_ptr<Cpu>> Cpus;
  std::vector<std::pair<sim::PeiService, std::uint64_t>> SavedSlots; // the Foundation's own
  // A ResetSystem(2) call stops every active call into the image; the outermost clears it.
  bool Resetting = false;
  std::size_t Depth = 0;
  std::uint64_t CallInstructions = 0; // of the current call from the host
  std::optional<Fault> LastFault;
  std::string LastService;
  std::string ObserverProblem;
  EmulatorStats Stats;
  std::unordered_set<std::uint64_t> CodeLinesRun; // with CountCodeLines
  std::uint64_t LastCodeLine = ~std::uint64_t{0};

  // Whether code at Address is the image's own. In place the image's span also covers the flash
  // around it (a TE image's stripped headers, the rest of its last page), where other modules
  // may lie: only its code sections count there.
  bool InOwnCode(std::uint64_t Address) const {
    if (!Layout.Contains(Address)) {
      return false;
    }
    if (!Options.InPlace) {
      return true;
    }
    return std::any_of(Layout.Sections.begin(), Layout.Sections.end(),
                       [&](const PlacedSection &Section) {
                         return Section.Executable() && Address >= Layout.Base + Section.Rva &&
                                Address - (Layout.Base + Section.Rva) < Section.Size;
                       });
  }

  // The emulator's own memory: the service stubs, the guard page and the stack, at
  // kStubPageAddress unless a flash run in place covers that.
  std::uint64_t StubPage = kStubPageAddress;
  std::uint64_t StackBottom = kStackBottom;

  Impl(std::span<const std::uint8_t> File, sim::PeiFoundation &F, const EmulatorOptions &O)
      : Foundation(F), Options(O) {
    if (Options.StackSize == 0 || Options.StackSize % kPageSize != 0 ||
        kStackBottom + Options.StackSize > Options.LoadAddress) {
      throw std::invalid_argument("stack size must be whole pages below the load address");
    }
    if (Options.InPlace) {
      Layout = PlanInPlace(File, *Options.InPlace);
    } else {
      Layout = PlanImage(File, Options.LoadAddress);
    }
    if (Options.InPlace) {
      // The flash image as it is, on whole pages (erased bytes around a flash that does not
      // start or end on one).
      const std::uint64_t Begin = Options.InPlace->FlashBase & ~(kPageSize - 1);
      const std::uint64_t End = RoundUpToPage(Options.InPlace->FlashBase + File.size());
      Image = std::make_unique<HostRegion>(Begin, End - Begin, "flash mapping");
      std::memset(Image->Data(), 0xFF, Image->Size());
      std::memcpy(Image->Data() + (Options.InPlace->FlashBase - Begin), File.data(), File.size());
      // Any flash base is the user's to choose: the emulator's own memory moves out of its way,
      // to the next 64 KiB boundary above it.
      const std::uint64_t Own = StackBottom + Options.StackSize - StubPage;
      if (Begin < StubPage + Own && StubPage < End) {
        StubPage = (End + 0xFFFF) & ~std::uint64_t{0xFFFF};
        StackBottom = StubPage + (kStackBottom - kStubPageAddress);
      }
    } else {
      Image = std::make_unique<HostRegion>(Layout.Base, Layout.MappedSize, "image");
      PlaceImage(File, Layout, Image->Bytes());
    }
    Stubs = std::make_unique<HostRegion>(StubPage, kPageSize, "service stubs");
    Stack = std::make_unique<HostRegion>(StackBottom, Options.StackSize, "stack");
    // The host side may read the image (descriptor lists, GUIDs) but never write it either.
    Image->ReadOnly();
    // hlt everywhere: a stub that is somehow executed stops rather than runs on.
    std::memset(Stubs->Data(), 0xF4, kPageSize);
    Stubs->ReadOnly();

    Mappings.push_back(
        {Stubs->Address(), Stubs->Size(), UC_PROT_READ | UC_PROT_EXEC, "service stubs"});
    Mappings.push_back({Stack->Address(), Stack->Size(), UC_PROT_READ | UC_PROT_WRITE, "stack"});
    Mappings.push_back({Image->Address(), Image->Size(), UC_PROT_READ | UC_PROT_EXEC,
                        Options.InPlace ? "flash" : "image"});
    OwnMappings = Mappings.size();
    SyncFoundationBlocks();

    // Every table slot and every function of the CpuIo and PciCfg PPIs gets its stub.
    for (std::size_t I = 0; I < sim::kPeiCallCount; I++) {
      const auto Service = static_cast<sim::PeiService>(I);
      SavedSlots.emplace_back(Service, Foundation.Function(Service));
      Foundation.SetFunction(Service, StubAddress(Service));
    }
    Foundation.SetNotifyInvoker([this](const sim::NotifyCall &Call) { return InvokeNotify(Call); });
    CpuAt(0); // the first CPU now, so a call from the host pays only for running
  }

  ~Impl() {
    if (Options.RestoreFoundation) {
      Foundation.SetNotifyInvoker({});
      for (const auto &[Service, Original] : SavedSlots) {
        Foundation.SetFunction(Service, Original);
      }
    }
    Cpus.clear(); // before the memory they map goes away
  }

  // The Foundation's blocks as it lists them now, sorted by address: a block added since the
  // last call (a volume added late) becomes reachable, one that went away is unmapped from every
  // CPU that had mapped it. No block is mapped here (see MapOnDemand).
  void SyncFoundationBlocks() {
    const std::vector<sim::MemoryBlock> Blocks = Foundation.MemoryBlocks();
    std::vector<Mapping> Wanted;
    Wanted.reserve(Blocks.size());
    for (const sim::MemoryBlock &Block : Blocks) {
      // Two ranges overlap when each begins before the other ends; a block that starts exactly
      // where one of ours stops is accepted.
      for (std::size_t I = 0; I < OwnMappings; I++) {
        if (Block.Address < Mappings[I].Address + Mappings[I].Size &&
            Mappings[I].Address < Block.Address + Block.Size) {
          throw std::runtime_error("Foundation block " + Block.Name + " at " + Hex(Block.Address) +
                                   " overlaps the emulator's " + Mappings[I].Name + " at " +
                                   Hex(Mappings[I].Address));
        }
      }
      // Volumes stand for flash: the module may read them, never write them.
      const bool Flash = Block.Name.rfind("volume", 0) == 0;
      Wanted.push_back({Block.Address, Block.Size,
                        Flash ? std::uint32_t{UC_PROT_READ} : UC_PROT_READ | UC_PROT_WRITE,
                        Block.Name});
    }
    std::sort(Wanted.begin(), Wanted.end(),
              [](const Mapping &A, const Mapping &B) { return A.Address < B.Address; });
    Mappings.resize(OwnMappings);
    Mappings.insert(Mappings.end(), Wanted.begin(), Wanted.end());
    for (auto &C : Cpus) {
      // The loop header has no increment, because erase already returns the next entry.
      for (auto It = C->FoundationMapped.begin(); It != C->FoundationMapped.end();) {
        const Mapping *Now = FoundationMappingAt(It->first);
        // Compares all three, so a block replaced by one of another size at the same address is
        // unmapped too and mapped afresh at its next access.
        if (Now != nullptr && Now->Address == It->second.Address && Now->Size == It->second.Size &&
            Now->Perms == It->second.Perms) {
          ++It;
          continue;
        }
        uc_mem_unmap(C->Uc, It->second.Address, It->second.Size);
        It = C->FoundationMapped.erase(It);
      }
    }
  }

  // The Foundation block holding Address, found by binary search (they are sorted and apart).
  const Mapping *FoundationMappingAt(std::uint64_t Address) const {
    const auto Begin = Mappings.begin() + static_cast<std::ptrdiff_t>(OwnMappings);
    // Finds the first block that starts above Address; the one before it is the only candidate.
    // With blocks at 0x1000 and 0x5000, address 0x2000 leads back to the first, and Contains then
    // decides whether that one reaches so far.
    auto After = std::upper_bound(Begin, Mappings.end(), Address,
                                  [](std::uint64_t A, const Mapping &M) { return A < M.Address; });
    if (After == Begin) {
      return nullptr;
    }
    const Mapping &M = *(After - 1);
    return M.Contains(Address) ? &M : nullptr;
  }

  // An access to a Foundation block this CPU has not mapped yet: map it (with its own
  // permissions) and let the CPU retry; any other unmapped access is a fault.
  bool MapOnDemand(Cpu &C, std::uint64_t Address) {
    const Mapping *M = FoundationMappingAt(Address);
    // A block this CPU has mapped already cannot be the reason for the access failing. Returning
    // false then keeps the CPU from retrying the same access for ever.
    if (M == nullptr || C.FoundationMapped.count(M->Address) != 0) {
      return false;
    }
    MapInto(C.Uc, *M);
    C.FoundationMapped.emplace(M->Address, *M);
    Stats.FoundationBlocksMapped++;
    return true;
  }

  static void MapInto(uc_engine *Uc, const Mapping &M) {
    // Emulated address and host pointer are the same number, which lets the services use the
    // module's pointers directly. The engine works on this memory without a copy, so it must stay
    // allocated until it is unmapped or the engine is closed.
    const uc_err Err =
        uc_mem_map_ptr(Uc, M.Address, M.Size, M.Perms, reinterpret_cast<void *>(M.Address));
    if (Err != UC_ERR_OK) {
      throw std::runtime_error("cannot map " + M.Name + " at " + Hex(M.Address) + ": " +
                               uc_strerror(Err));
    }
  }

  // The position encodes the service: ServeStub divides the offset within the page by kStubSize to
  // get the number back.
  std::uint64_t StubAddress(sim::PeiService Service) const {
    return StubPage + kStubSize * static_cast<std::uint64_t>(Service);
  }
  // Keeps the constant's offset within the page when the page has moved out of a flash's way.
  std::uint64_t ReturnStub() const { return StubPage + (kReturnStubAddress - kStubPageAddress); }

  // The image is asked first, because it also lies in a mapping whose name says less than the
  // section's. The guard page belongs to no mapping, so it needs a test of its own.
  std::string Describe(std::uint64_t Address) const {
    if (Layout.Contains(Address)) {
      return "image " + Layout.Describe(Address);
    }
    if (Address < StackBottom && Address >= StackBottom - kPageSize) {
      return "stack guard page";
    }
    for (const Mapping &M : Mappings) {
      if (M.Contains(Address)) {
        return M.Name + "+" + Hex(Address - M.Address);
      }
    }
    return "unmapped";
  }

  // ---- Faults ----

  void Record(FaultKind Kind, std::uint64_t Address, std::uint64_t Rip, std::string Detail = {},
              std::string Mnemonic = {}) {
    if (LastFault) {
      return; // the first fault is the one that matters
    }
    LastFault = Fault{
        Kind, Address, Rip, Describe(Address), LastService, std::move(Detail), std::move(Mnemonic)};
  }

  static std::uint64_t Reg(uc_engine *Uc, int Id) {
    std::uint64_t Value = 0;
    uc_reg_read(Uc, Id, &Value);
    return Value;
  }
  static void SetReg(uc_engine *Uc, int Id, std::uint64_t Value) { uc_reg_write(Uc, Id, &Value); }

  // The fault is recorded while RIP still shows where the CPU was. uc_emu_stop only asks the
  // engine to stop, so the caller must still return by itself.
  void Stop(uc_engine *Uc, FaultKind Kind, std::uint64_t Address, std::string Detail = {}) {
    Record(Kind, Address, Reg(Uc, UC_X86_REG_RIP), std::move(Detail));
    uc_emu_stop(Uc);
  }

  // Runs Body, turning a host exception into a fault so it never unwinds through the emulator.
  template <typename F> void Guard(uc_engine *Uc, F &&Body) {
    try {
      Body();
    } catch (const std::exception &Error) {
      Stop(Uc, FaultKind::HostError, Reg(Uc, UC_X86_REG_RIP), Error.what());
    } catch (...) {
      Stop(Uc, FaultKind::HostError, Reg(Uc, UC_X86_REG_RIP), "unknown host exception");
    }
  }

  // ---- CPUs ----

  Cpu &CpuAt(std::size_t Level) {
    // A nested call needs a CPU of its own, because the outer one is waiting inside a hook and
    // must keep its registers until the service returns.
    while (Cpus.size() <= Level) {
      Cpus.push_back(MakeCpu());
    }
    return *Cpus[Level];
  }

  std::unique_ptr<Cpu> MakeCpu() {
    auto C = std::make_unique<Cpu>();
    C->Owner = this;
    uc_err Err = uc_open(UC_ARCH_X86, UC_MODE_64, &C->Uc);
    if (Err != UC_ERR_OK) {
      throw std::runtime_error(std::string("cannot open the emulator: ") + uc_strerror(Err));
    }
    for (std::size_t I = 0; I < OwnMappings; I++) {
      MapInto(C->Uc, Mappings[I]);
    }
    uc_x86_mmr Idt{};
    Idt.base = Foundation.IdtBase();
    Idt.limit = Foundation.IdtLimit();
    uc_reg_write(C->Uc, UC_X86_REG_IDTR, &Idt);

    auto Add = [&](int Type, void *Callback, std::uint64_t Begin, std::uint64_t End,
                   int Instruction = -1) {
      uc_hook Hook{};
      const uc_err E =
          Instruction < 0
              ? uc_hook_add(C->Uc, &Hook, Type, Callback, C.get(), Begin, End)
              : uc_hook_add(C->Uc, &Hook, Type, Callback, C.get(), Begin, End, Instruction);
      if (E != UC_ERR_OK) {
        throw std::runtime_error(std::string("cannot hook the emulator: ") + uc_strerror(E));
      }
      C->Hooks.push_back(Hook);
    };
    Add(UC_HOOK_CODE, reinterpret_cast<void *>(&OnStub), StubPage, StubPage + kPageSize - 1);
    Add(UC_HOOK_BLOCK, reinterpret_cast<void *>(&OnBlock), 1, 0);
    Add(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&OnNowhere), kNowhere,
        kNowhere);
    if (Options.ObserverRva && *Options.ObserverRva < Layout.MappedSize) {
      const std::uint64_t At = Layout.Base + *Options.ObserverRva;
      Add(UC_HOOK_CODE, reinterpret_cast<void *>(&OnObserver), At, At);
      if (Options.TextWantedRva && *Options.TextWantedRva < Layout.MappedSize) {
        const std::uint64_t Wanted = Layout.Base + *Options.TextWantedRva;
        Add(UC_HOOK_CODE, reinterpret_cast<void *>(&OnTextWanted), Wanted, Wanted);
      }
    }
    Add(UC_HOOK_INSN, reinterpret_cast<void *>(&OnIn), 1, 0, UC_X86_INS_IN);
    Add(UC_HOOK_INSN, reinterpret_cast<void *>(&OnOut), 1, 0, UC_X86_INS_OUT);
    Add(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&OnBadMemory), 1, 0);
    Add(UC_HOOK_INTR, reinterpret_cast<void *>(&OnInterrupt), 1, 0);
    Add(UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&OnInvalidInstruction), 1, 0);
    return C;
  }

  // ---- Hooks ----

  // Every block outside the service stubs. Instructions are counted a translated block at a time
  // (a hook per instruction would cost more than running them): each block's instruction count is
  // asked of the emulator once, when the block is first met. A block first met that may need
  // checks (BlockNeedsChecks) is translated again with a code hook on it and run from its start
  // once more, before any of it ran: OnChecked then sees each instruction at its exact address.
  static void OnBlock(uc_engine *Uc, std::uint64_t Address, std::uint32_t Size, void *User) {
    Cpu &C = *static_cast<Cpu *>(User);
    Impl &S = *C.Owner;
    if (Address >= S.StubPage && Address - S.StubPage < kPageSize) {
      return;
    }
    S.Stats.CodeLow = std::min(S.Stats.CodeLow, Address);
    S.Stats.CodeHigh = std::max(S.Stats.CodeHigh, Address + Size);
    auto Known = C.BlockInstructions.find(Address);
    if (Known == C.BlockInstructions.end()) {
      if (C.Checking.count(Address) == 0 && S.StartChecking(Uc, C, Address, Size)) {
        return; // the block runs again, from its start, checked
      }
      uc_tb Block{};
      std::uint32_t Count = 1;
      if (uc_ctl_request_cache(Uc, Address, &Block) == UC_ERR_OK && Block.pc == Address &&
          Block.size == Size && Block.icount != 0) {
        Count = Block.icount;
      }
      Known = C.BlockInstructions.emplace(Address, Count).first;
    }
    // The budget holds for whatever code a call runs: in place, another module of the flash too.
    S.Stats.AllInstructions += Known->second;
    S.CallInstructions += Known->second;
    if (S.CallInstructions > S.Options.InstructionBudget) {
      S.Stop(Uc, FaultKind::InstructionBudget, Address,
             "more than " + std::to_string(S.Options.InstructionBudget) + " instructions");
    }
    if (!S.InOwnCode(Address)) {
      return;
    }
    S.Stats.Instructions += Known->second;
    if (S.Options.CountCodeLines && Size != 0) {
      for (std::uint64_t Line = Address / 64; Line <= (Address + Size - 1) / 64; Line++) {
        S.Stats.CodeLineFills += Line != S.LastCodeLine ? 1 : 0;
        S.LastCodeLine = Line;
        if (S.CodeLinesRun.insert(Line).second) {
          S.Stats.CodeLines++;
        }
      }
    }
    if (S.Options.Progress != nullptr) {
      S.Options.Progress->LastBlock = Address;
    }
  }

  bool StartChecking(uc_engine *Uc, Cpu &C, std::uint64_t Address, std::uint32_t Size) {
    // Code runs only from mapped memory, which is host memory at the same address.
    if (Size == 0 || !BlockNeedsChecks({reinterpret_cast<const std::uint8_t *>(Address), Size})) {
      return false;
    }
    uc_hook Hook{};
    if (uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(&OnChecked), &C, Address,
                    Address + Size - 1) != UC_ERR_OK) {
      return false;
    }
    C.Checking.emplace(Address, std::make_pair(Hook, Address + Size));
    Stats.CheckedBlocks++;
    uc_ctl_remove_cache(Uc, Address, Address + Size);
    SetReg(Uc, UC_X86_REG_RIP, Address); // leaves this translation before its first instruction
    return true;
  }

  // One instruction of a block being checked, before it runs. Past the block's last one, the
  // block is translated once more without the hook, and runs unchecked from then on.
  static void OnChecked(uc_engine *Uc, std::uint64_t Address, std::uint32_t Size, void *User) {
    Cpu &C = *static_cast<Cpu *>(User);
    Impl &S = *C.Owner;
    C.CheckedAt = Address;
    std::array<std::uint8_t, 16> Bytes{};
    const std::uint32_t Length = std::min<std::uint32_t>(Size, Bytes.size());
    if (uc_mem_read(Uc, Address, Bytes.data(), Length) == UC_ERR_OK) {
      if (const auto Found = ForbiddenInstruction(std::span(Bytes).first(Length))) {
        S.Record(FaultKind::ForbiddenInstruction, Address, Address, Found->Why, Found->Mnemonic);
        uc_emu_stop(Uc);
        return;
      }
    }
    for (auto It = C.Checking.begin(); It != C.Checking.end(); ++It) {
      const auto &[Begin, Checked] = *It;
      if (Address >= Begin && Address < Checked.second && Address + Size >= Checked.second) {
        uc_hook_del(Uc, Checked.first);
        uc_ctl_remove_cache(Uc, Begin, Checked.second);
        C.Checking.erase(It);
        break;
      }
    }
  }

  // Never called (see kNowhere).
  static void OnNowhere(uc_engine *, uc_mem_type, std::uint64_t, int, std::int64_t, void *) {}

  static void OnStub(uc_engine *Uc, std::uint64_t Address, std::uint32_t, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    S.Guard(Uc, [&] { S.ServeStub(Uc, Address); });
  }

  static void OnObserver(uc_engine *Uc, std::uint64_t, std::uint32_t, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    S.Guard(Uc, [&] { S.ForwardMessage(Uc); });
  }

  static void OnTextWanted(uc_engine *Uc, std::uint64_t, std::uint32_t, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    S.Guard(Uc, [&] { S.AnswerTextWanted(Uc); });
  }

  static std::uint32_t OnIn(uc_engine *Uc, std::uint32_t Port, int Size, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    // This value goes back to the engine when the access is refused or PortRead8 throws; in both
    // cases a fault is recorded and the run is being stopped.
    std::uint32_t Value = 0xFFFFFFFF;
    S.Guard(Uc, [&] {
      if (Size != 1) {
        S.Stop(Uc, FaultKind::PortAccessWidth, Reg(Uc, UC_X86_REG_RIP),
               std::to_string(Size * 8) + "-bit in from port " + Hex(Port));
        return;
      }
      S.Stats.PortReads++;
      Value = PortRead8(static_cast<UINT16>(Port));
    });
    return Value;
  }

  static void OnOut(uc_engine *Uc, std::uint32_t Port, int Size, std::uint32_t Value, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    S.Guard(Uc, [&] {
      if (Size != 1) {
        S.Stop(Uc, FaultKind::PortAccessWidth, Reg(Uc, UC_X86_REG_RIP),
               std::to_string(Size * 8) + "-bit out to port " + Hex(Port));
        return;
      }
      S.Stats.PortWrites++;
      PortWrite8(static_cast<UINT16>(Port), static_cast<UINT8>(Value));
    });
  }

  static bool OnBadMemory(uc_engine *Uc, uc_mem_type Type, std::uint64_t Address, int Size,
                          std::int64_t, void *User) {
    Cpu &C = *static_cast<Cpu *>(User);
    Impl &S = *C.Owner;
    if (Type == UC_MEM_READ_UNMAPPED || Type == UC_MEM_WRITE_UNMAPPED ||
        Type == UC_MEM_FETCH_UNMAPPED) {
      bool Mapped = false;
      // Should the mapping itself throw, Guard records a HostError, and the Record at the end of
      // this hook changes nothing.
      S.Guard(Uc, [&] { Mapped = S.MapOnDemand(C, Address); });
      if (Mapped) {
        return true; // the CPU retries the access, which now meets the block's permissions
      }
    }
    FaultKind Kind = FaultKind::ReadUnmapped;
    switch (Type) {
    case UC_MEM_READ_UNMAPPED:
      Kind = FaultKind::ReadUnmapped;
      break;
    case UC_MEM_WRITE_UNMAPPED:
      Kind = FaultKind::WriteUnmapped;
      break;
    case UC_MEM_FETCH_UNMAPPED:
      Kind = FaultKind::FetchUnmapped;
      break;
    case UC_MEM_WRITE_PROT:
      // A write to a volume, or in a run in place to flash outside the image, is WriteProtected;
      // only the image's own range gives WriteIntoImage.
      Kind = S.Layout.Contains(Address) ? FaultKind::WriteIntoImage : FaultKind::WriteProtected;
      break;
    case UC_MEM_READ_PROT:
      Kind = FaultKind::ReadProtected;
      break;
    case UC_MEM_FETCH_PROT:
      Kind = FaultKind::FetchNonExecutable;
      break;
    default:
      Kind = FaultKind::HostError;
      break;
    }
    // Counts as a stack overflow when the address lies in the 64 KiB below the stack and RSP is at
    // or under its bottom end; a stray pointer with RSP higher up keeps its unmapped kind. With
    // the bottom at 0x200000, a push to 0x1FFFF8 while RSP is 0x200000 qualifies.
    const std::uint64_t Rsp = Reg(Uc, UC_X86_REG_RSP);
    if ((Kind == FaultKind::WriteUnmapped || Kind == FaultKind::ReadUnmapped) &&
        Address < S.StackBottom && Address + 0x10000 >= S.StackBottom && Rsp < S.StackBottom + 64) {
      Kind = FaultKind::StackOverflow;
    }
    // Recording is enough here: returning false makes uc_emu_start end with an error, and Run
    // looks at LastFault before that error.
    S.Record(Kind, Address, Reg(Uc, UC_X86_REG_RIP), std::to_string(Size) + "-byte access");
    return false;
  }

  // A fault leaves the instruction pointer at its instruction; a software interrupt (a trap) past
  // it. A block holding one runs checked, so the interrupt's own address is known: the instruction
  // last checked, when it is a software interrupt that ends where the instruction pointer stands.
  static void OnInterrupt(uc_engine *Uc, std::uint32_t Vector, void *User) {
    Cpu &C = *static_cast<Cpu *>(User);
    Impl &S = *C.Owner;
    std::uint64_t At = Reg(Uc, UC_X86_REG_RIP);
    std::array<std::uint8_t, 16> Bytes{};
    const std::uint64_t Length = At - C.CheckedAt;
    if (C.CheckedAt != 0 && C.CheckedAt < At && Length <= Bytes.size() &&
        uc_mem_read(Uc, C.CheckedAt, Bytes.data(), Length) == UC_ERR_OK &&
        SoftwareInterrupt(std::span(Bytes).first(Length))) {
      At = C.CheckedAt;
    }
    S.Record(FaultKind::ProcessorException, At, At, "vector " + std::to_string(Vector));
    uc_emu_stop(Uc);
  }

  static bool OnInvalidInstruction(uc_engine *Uc, void *User) {
    Impl &S = *static_cast<Cpu *>(User)->Owner;
    const std::uint64_t Rip = Reg(Uc, UC_X86_REG_RIP);
    // As in OnBadMemory, the false returned below ends the run, so no stop is asked for.
    S.Record(FaultKind::InvalidInstruction, Rip, Rip);
    return false;
  }

  // ---- Services ----

  const Mapping *MappingOf(std::uint64_t Address, std::uint64_t Length) const {
    // The range must lie within one mapping; two that touch are not joined. Foundation blocks
    // count even when no CPU has mapped them yet, because the host reads them directly.
    for (std::size_t I = 0; I < OwnMappings; I++) {
      if (Mappings[I].ContainsRange(Address, Length)) {
        return &Mappings[I];
      }
    }
    const Mapping *M = FoundationMappingAt(Address);
    return M != nullptr && M->ContainsRange(Address, Length) ? M : nullptr;
  }

  // The service logic dereferences its pointer arguments on the host; each must lie in emulated
  // memory the module could have accessed itself in the same way.
  bool CheckPointer(uc_engine *Uc, const char *Service, const char *What, std::uint64_t Address,
                    std::uint64_t Length, bool Write) {
    const Mapping *M = MappingOf(Address, Length);
    if (M != nullptr && (!Write || (M->Perms & UC_PROT_WRITE))) {
      return true;
    }
    const std::string Detail = std::string(Service) + " was given " + What + " " + Hex(Address) +
                               " (" + std::to_string(Length) + " bytes) outside " +
                               (Write ? "writable" : "readable") + " emulated memory";
    // M is set at this point only when the range is mapped but not writable. WriteIntoImage is
    // thus reported for out-parameters that point into the image, and a range that fits no mapping
    // is a BadServiceArgument.
    Stop(Uc,
         M != nullptr && Layout.Contains(Address) ? FaultKind::WriteIntoImage
                                                  : FaultKind::BadServiceArgument,
         Address, Detail);
    return false;
  }

  bool CheckOut(uc_engine *Uc, const char *Service, std::uint64_t Address) {
    // A null out-parameter is the Foundation's to refuse.
    return Address == 0 || CheckPointer(Uc, Service, "out-parameter", Address, 8, true);
  }

  bool CheckDescriptorList(uc_engine *Uc, const char *Service, std::uint64_t List) {
    if (List == 0) {
      return true;
    }
    // Bounds the walk when no entry carries the terminating flag but the memory goes on.
    constexpr std::size_t kMaxDescriptors = 256;
    for (std::size_t I = 0; I < kMaxDescriptors; I++) {
      // A descriptor takes 24 bytes on x64: the flags padded to eight, then two pointers. PPI and
      // notify descriptors share this layout, so one walk serves both services. The third entry
      // lies at List + 48.
      const std::uint64_t At = List + 24 * I;
      if (!CheckPointer(Uc, Service, "a descriptor", At, 24, false)) {
        return false;
      }
      EFI_PEI_PPI_DESCRIPTOR D{};
      // Copied out, because the module's address need not be aligned for the structure.
      std::memcpy(&D, reinterpret_cast<const void *>(At), sizeof D);
      const auto Guid = reinterpret_cast<std::uint64_t>(D.Guid);
      if (Guid != 0 && !CheckPointer(Uc, Service, "a descriptor GUID", Guid, 16, false)) {
        return false;
      }
      if (D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
        return true;
      }
    }
    Stop(Uc, FaultKind::BadServiceArgument, List,
         std::string(Service) + " was given a descriptor list without an end");
    return false;
  }

  void ServeStub(uc_engine *Uc, std::uint64_t Address) {
    const std::uint64_t Offset = Address - StubPage;
    if (Address == ReturnStub()) {
      uc_emu_stop(Uc); // only reached when `until` did not stop the CPU first
      return;
    }
    if (Offset % kStubSize != 0 || Offset / kStubSize >= sim::kPeiCallCount) {
      Stop(Uc, FaultKind::StrayStubJump, Address);
      return;
    }
    const auto Service = static_cast<sim::PeiService>(Offset / kStubSize);
    const char *Name = sim::PeiServiceName(Service);
    LastService = Name;
    Stats.ServiceCalls++;
    if (Options.Progress != nullptr) {
      std::snprintf(Options.Progress->LastService, sizeof Options.Progress->LastService, "%s",
                    Name);
    }

    const std::uint64_t Rsp = Reg(Uc, UC_X86_REG_RSP);
    if (Rsp % 16 != 8) {
      Stop(Uc, FaultKind::CallingConvention, Address,
           std::string(Name) + " called with RSP " + Hex(Rsp) + ", not 8 mod 16");
      return;
    }
    std::uint64_t Return = 0;
    if (uc_mem_read(Uc, Rsp, &Return, 8) != UC_ERR_OK) {
      Stop(Uc, FaultKind::ReadUnmapped, Rsp, "no return address for " + std::string(Name));
      return;
    }
    const std::uint64_t A1 = Reg(Uc, UC_X86_REG_RCX);
    const std::uint64_t A2 = Reg(Uc, UC_X86_REG_RDX);
    const std::uint64_t A3 = Reg(Uc, UC_X86_REG_R8);
    const std::uint64_t A4 = Reg(Uc, UC_X86_REG_R9);
    std::optional<EFI_STATUS> Status = Dispatch(Uc, Service, Name, A1, A2, A3, A4);
    if (!Status || LastFault || Resetting) {
      uc_emu_stop(Uc); // this call, or a callback it ran, faulted
      return;
    }
    SetReg(Uc, UC_X86_REG_RAX, *Status);
    for (int Id : kVolatile) {
      SetReg(Uc, Id, kVolatilePoison);
    }
    SetReg(Uc, UC_X86_REG_RSP, Rsp + 8);
    SetReg(Uc, UC_X86_REG_RIP, Return);
  }

  // The fifth and sixth arguments, on the stack above the return address and shadow space.
  std::optional<std::uint64_t> StackArgument(uc_engine *Uc, const char *Service, int Number) {
    const std::uint64_t At = Reg(Uc, UC_X86_REG_RSP) + 0x28 + 8 * (Number - 5);
    std::uint64_t Value = 0;
    if (uc_mem_read(Uc, At, &Value, 8) != UC_ERR_OK) {
      Stop(Uc, FaultKind::ReadUnmapped, At,
           "no argument " + std::to_string(Number) + " for " + std::string(Service));
      return std::nullopt;
    }
    return Value;
  }

  // A pointer the service writes through (Length bytes), or reads; null is the Foundation's to
  // refuse.
  bool CheckWritable(uc_engine *Uc, const char *Service, const char *What, std::uint64_t Address,
                     std::uint64_t Length) {
    return Address == 0 || Length == 0 || CheckPointer(Uc, Service, What, Address, Length, true);
  }
  bool CheckReadable(uc_engine *Uc, const char *Service, const char *What, std::uint64_t Address,
                     std::uint64_t Length) {
    return Address == 0 || Length == 0 || CheckPointer(Uc, Service, What, Address, Length, false);
  }
  // A memory range the CpuIo PPI is asked to access: mapped (and writable for a write), or the
  // Foundation refuses it.
  bool Reachable(std::uint64_t Address, std::uint64_t Length, bool Write) const {
    const Mapping *M = MappingOf(Address, Length);
    return M != nullptr && (!Write || (M->Perms & UC_PROT_WRITE));
  }

  std::optional<EFI_STATUS> Dispatch(uc_engine *Uc, sim::PeiService Service, const char *Name,
                                     std::uint64_t A1, std::uint64_t A2, std::uint64_t A3,
                                     std::uint64_t A4) {
    using sim::PeiService;
    auto Ptr = [](std::uint64_t V) { return reinterpret_cast<VOID *>(V); };
    auto Out = [](std::uint64_t V) { return reinterpret_cast<VOID **>(V); };
    const auto Index = static_cast<std::size_t>(Service);
    const bool CpuIoFixed = Index >= static_cast<std::size_t>(PeiService::CpuIoIoRead8) &&
                            Index <= static_cast<std::size_t>(PeiService::CpuIoMemWrite64);
    if (CpuIoFixed) {
      // IoRead8 ... MemWrite64 (PeiServices, This, Address[, Value]).
      const std::size_t Fixed = Index - static_cast<std::size_t>(PeiService::CpuIoIoRead8);
      const bool Memory = Fixed >= 8, Write = (Fixed / 4) % 2 == 1;
      const std::uint64_t Unit = std::uint64_t{1} << (Fixed % 4);
      const bool Mapped = !Memory || Reachable(A3, Unit, Write);
      if (Write) {
        Foundation.CpuIoWrite(Service, A3, A4, Mapped);
        return EFI_SUCCESS;
      }
      return Foundation.CpuIoRead(Service, A3, Mapped);
    }
    switch (Service) {
    case PeiService::InstallPpi:
      if (!CheckDescriptorList(Uc, Name, A2)) {
        return std::nullopt;
      }
      return Foundation.InstallPpi(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(A2));
    case PeiService::ReInstallPpi: {
      // The old descriptor is only compared by address; the new one and its GUID are read.
      if (!CheckReadable(Uc, Name, "a descriptor", A3, 24)) {
        return std::nullopt;
      }
      if (A3 != 0) {
        EFI_PEI_PPI_DESCRIPTOR D{};
        std::memcpy(&D, reinterpret_cast<const void *>(A3), sizeof D);
        if (!CheckReadable(Uc, Name, "a descriptor GUID", reinterpret_cast<std::uint64_t>(D.Guid),
                           16)) {
          return std::nullopt;
        }
      }
      return Foundation.ReInstallPpi(reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(A2),
                                     reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(A3));
    }
    case PeiService::LocatePpi: {
      const std::optional<std::uint64_t> A5 = StackArgument(Uc, Name, 5);
      if (!A5 || !CheckReadable(Uc, Name, "a PPI GUID", A2, 16) || !CheckOut(Uc, Name, A4) ||
          !CheckOut(Uc, Name, *A5)) {
        return std::nullopt;
      }
      return Foundation.LocatePpi(reinterpret_cast<const EFI_GUID *>(A2), A3,
                                  reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR **>(A4), Out(*A5));
    }
    case PeiService::NotifyPpi:
      if (!CheckDescriptorList(Uc, Name, A2)) {
        return std::nullopt;
      }
      return Foundation.NotifyPpi(reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *>(A2));
    case PeiService::GetBootMode:
      if (!CheckWritable(Uc, Name, "out-parameter", A2, 4)) {
        return std::nullopt;
      }
      return Foundation.GetBootMode(reinterpret_cast<UINT32 *>(A2));
    case PeiService::SetBootMode:
      return Foundation.SetBootMode(static_cast<UINT32>(A2));
    case PeiService::GetHobList:
      if (!CheckOut(Uc, Name, A2)) {
        return std::nullopt;
      }
      return Foundation.GetHobList(Out(A2));
    case PeiService::CreateHob:
      if (!CheckOut(Uc, Name, A4)) {
        return std::nullopt;
      }
      return Foundation.CreateHob(static_cast<UINT16>(A2), static_cast<UINT16>(A3), Out(A4));
    case PeiService::FfsFindNextVolume:
      if (!CheckOut(Uc, Name, A3)) {
        return std::nullopt;
      }
      return Foundation.FindNextVolume(A2, Out(A3));
    case PeiService::FfsFindNextFile:
      if (!CheckOut(Uc, Name, A4)) {
        return std::nullopt;
      }
      return Foundation.FindNextFile(static_cast<UINT8>(A2), Ptr(A3), Out(A4));
    case PeiService::FfsFindSectionData:
      if (!CheckOut(Uc, Name, A4)) {
        return std::nullopt;
      }
      return Foundation.FindSectionData(static_cast<UINT8>(A2), Ptr(A3), Out(A4));
    case PeiService::InstallPeiMemory:
      return Foundation.InstallPeiMemory(A2, A3);
    case PeiService::AllocatePages:
      if (!CheckOut(Uc, Name, A4)) {
        return std::nullopt;
      }
      return Foundation.AllocatePages(static_cast<UINT32>(A2), A3,
                                      reinterpret_cast<std::uint64_t *>(A4));
    case PeiService::AllocatePool:
      if (!CheckOut(Uc, Name, A3)) {
        return std::nullopt;
      }
      return Foundation.AllocatePool(A2, Out(A3));
    case PeiService::CopyMem:
      // (Destination, Source, Length): no services pointer.
      if ((A2 != 0 && !CheckWritable(Uc, Name, "a destination", A1, A3)) ||
          (A1 != 0 && !CheckReadable(Uc, Name, "a source", A2, A3))) {
        return std::nullopt;
      }
      Foundation.CopyMem(Ptr(A1), Ptr(A2), A3);
      return EFI_SUCCESS;
    case PeiService::SetMem:
      if (!CheckWritable(Uc, Name, "a buffer", A1, A2)) {
        return std::nullopt;
      }
      Foundation.SetMem(Ptr(A1), A2, static_cast<UINT8>(A3));
      return EFI_SUCCESS;
    case PeiService::ReportStatusCode: {
      const std::optional<std::uint64_t> A5 = StackArgument(Uc, Name, 5);
      const std::optional<std::uint64_t> A6 = StackArgument(Uc, Name, 6);
      if (!A5 || !A6 || !CheckReadable(Uc, Name, "a caller GUID", *A5, 16)) {
        return std::nullopt;
      }
      return Foundation.ReportStatusCode(static_cast<UINT32>(A2), static_cast<UINT32>(A3),
                                         static_cast<UINT32>(A4),
                                         reinterpret_cast<const EFI_GUID *>(*A5), Ptr(*A6));
    }
    case PeiService::ResetSystem:
    case PeiService::ResetSystem2: {
      // The call does not return: every active call into the image ends here.
      const EFI_STATUS Status =
          Service == PeiService::ResetSystem
              ? Foundation.ResetSystem()
              : Foundation.ResetSystem2(static_cast<UINT32>(A1), A2, A3, Ptr(A4));
      Resetting = !EFI_ERROR(Status);
      return Status;
    }
    case PeiService::FfsFindFileByName:
      if (!CheckReadable(Uc, Name, "a file name", A1, 16) || !CheckOut(Uc, Name, A3)) {
        return std::nullopt;
      }
      return Foundation.FindFileByName(reinterpret_cast<const EFI_GUID *>(A1), Ptr(A2), Out(A3));
    case PeiService::FfsGetFileInfo:
    case PeiService::FfsGetFileInfo2:
      // (FileHandle, FileInfo): EFI_FV_FILE_INFO is 40 bytes, the first 36 written by the first.
      if (!CheckWritable(Uc, Name, "a file information buffer", A2,
                         Service == PeiService::FfsGetFileInfo ? 36 : 40)) {
        return std::nullopt;
      }
      return Service == PeiService::FfsGetFileInfo ? Foundation.GetFileInfo(Ptr(A1), Ptr(A2))
                                                   : Foundation.GetFileInfo2(Ptr(A1), Ptr(A2));
    case PeiService::FfsGetVolumeInfo:
      if (!CheckWritable(Uc, Name, "a volume information buffer", A2, 56)) {
        return std::nullopt;
      }
      return Foundation.GetVolumeInfo(Ptr(A1), Ptr(A2));
    case PeiService::RegisterForShadow:
      return Foundation.RegisterForShadow(Ptr(A1));
    case PeiService::FindSectionData3: {
      const std::optional<std::uint64_t> A5 = StackArgument(Uc, Name, 5);
      const std::optional<std::uint64_t> A6 = StackArgument(Uc, Name, 6);
      if (!A5 || !A6 || !CheckOut(Uc, Name, *A5) ||
          !CheckWritable(Uc, Name, "out-parameter", *A6, 4)) {
        return std::nullopt;
      }
      return Foundation.FindSectionData3(static_cast<UINT8>(A2), A3, Ptr(A4), Out(*A5),
                                         reinterpret_cast<UINT32 *>(*A6));
    }
    case PeiService::FreePages:
      return Foundation.FreePages(A2, A3);
    case PeiService::CpuIoMemRead:
    case PeiService::CpuIoMemWrite:
    case PeiService::CpuIoIoRead:
    case PeiService::CpuIoIoWrite: {
      // (PeiServices, This, Width, Address, Count, Buffer).
      const std::optional<std::uint64_t> Count = StackArgument(Uc, Name, 5);
      const std::optional<std::uint64_t> Buffer = StackArgument(Uc, Name, 6);
      if (!Count || !Buffer) {
        return std::nullopt;
      }
      const bool Write =
          Service == PeiService::CpuIoMemWrite || Service == PeiService::CpuIoIoWrite;
      const bool Memory =
          Service == PeiService::CpuIoMemRead || Service == PeiService::CpuIoMemWrite;
      bool Mapped = true;
      // A width or count the Foundation refuses needs no check here.
      if (A3 < 12 && *Count <= (std::uint64_t{1} << 24)) {
        const std::uint64_t Unit = std::uint64_t{1} << (A3 & 3);
        const std::uint64_t BufferSpan = A3 >= 8 ? Unit : *Count * Unit;
        const std::uint64_t TargetSpan = A3 >= 4 && A3 < 8 ? Unit : *Count * Unit;
        if (*Count != 0 && !(Write ? CheckReadable(Uc, Name, "a buffer", *Buffer, BufferSpan)
                                   : CheckWritable(Uc, Name, "a buffer", *Buffer, BufferSpan))) {
          return std::nullopt;
        }
        Mapped = !Memory || *Count == 0 || Reachable(A4, TargetSpan, Write);
      }
      return Foundation.CpuIoAccess(Service, static_cast<UINT32>(A3), A4, *Count, Ptr(*Buffer),
                                    Mapped);
    }
    case PeiService::PciCfgRead:
    case PeiService::PciCfgWrite:
    case PeiService::PciCfgModify: {
      // (PeiServices, This, Width, Address, Buffer[, ClearBits]).
      const std::optional<std::uint64_t> Buffer = StackArgument(Uc, Name, 5);
      const std::optional<std::uint64_t> Clear =
          Service == PeiService::PciCfgModify ? StackArgument(Uc, Name, 6) : std::uint64_t{0};
      if (!Buffer || !Clear) {
        return std::nullopt;
      }
      const std::uint64_t Unit = A3 < 4 ? std::uint64_t{1} << A3 : 0;
      if (!(Service == PeiService::PciCfgRead
                ? CheckWritable(Uc, Name, "a buffer", *Buffer, Unit)
                : CheckReadable(Uc, Name, "a buffer", *Buffer, Unit)) ||
          !CheckReadable(Uc, Name, "a buffer", *Clear, Unit)) {
        return std::nullopt;
      }
      return Foundation.PciCfgAccess(Service, static_cast<UINT32>(A3), A4, Ptr(*Buffer),
                                     Ptr(*Clear));
    }
    default:
      if (Options.FaultOnUnprovidedService) {
        // The address is the caller's return address, so the fault points into the module.
        std::uint64_t Caller = 0;
        uc_mem_read(Uc, Reg(Uc, UC_X86_REG_RSP), &Caller, 8);
        Stop(Uc, FaultKind::UnprovidedService, Caller,
             std::string(Name) +
                 " is not provided by the simulated Foundation; the address is the call's "
                 "return address");
        return std::nullopt;
      }
      return Foundation.Unsupported(Service);
    }
  }

  // The observer's address comes from the link map, not from the module: registers that hold no
  // message there say the map does not fit the image. That is noted (ObserverProblem) and the
  // observer left alone from then on; the module runs on, as it would on the platform.
  void ForwardMessage(uc_engine *Uc) {
    if (!ObserverProblem.empty()) {
      return;
    }
    const auto Level = static_cast<UINT32>(Reg(Uc, UC_X86_REG_RCX));
    const std::uint64_t Format = Reg(Uc, UC_X86_REG_RDX);
    const std::uint64_t Text = Reg(Uc, UC_X86_REG_R8);
    const std::uint64_t Length = Reg(Uc, UC_X86_REG_R9);
    // One byte more than Length, for the terminating zero. The limit of 1 MiB also keeps that sum
    // from wrapping: a Length of all ones would become 0, and an empty range passes anywhere in a
    // mapping.
    const Mapping *TextIn = Length < (1u << 20) ? MappingOf(Text, Length + 1) : nullptr;
    // The format is zero-terminated somewhere inside one mapping (or it is null).
    const Mapping *FormatIn = Format != 0 ? MappingOf(Format, 1) : nullptr;
    // The search gets just the bytes from Format to the end of its mapping. For a mapping of
    // 0x1000 bytes with the format at offset 0xF00, that is 0x100 bytes.
    const bool FormatGood =
        Format == 0 || (FormatIn != nullptr &&
                        std::memchr(reinterpret_cast<const void *>(Format), 0,
                                    FormatIn->Size - (Format - FormatIn->Address)) != nullptr);
    if (TextIn == nullptr || !FormatGood) {
      ObserverProblem = "the message observer at " + Hex(Reg(Uc, UC_X86_REG_RIP)) + " (" +
                        Describe(Reg(Uc, UC_X86_REG_RIP)) + ", from the link map) was reached " +
                        (TextIn == nullptr ? "with no message text in R8/R9 (" + Hex(Text) + ", " +
                                                 std::to_string(Length) + " bytes)"
                                           : "with no format text in RDX (" + Hex(Format) + ")") +
                        ": the map does not fit this image; messages are not shown";
      return;
    }
    Stats.Messages++;
    // This is the host's own observer, reading text straight from emulated memory. RIP is left
    // alone, so the image's function of that name runs afterwards as well.
    ObserveFormattedMessage(Level, reinterpret_cast<const CHAR8 *>(Format),
                            reinterpret_cast<const CHAR8 *>(Text), Length);
  }

  // The observer wants every message's text, as a host sink does: true, returned in place of the
  // image's own answer. Once the observer is given up, the image answers for itself (false).
  void AnswerTextWanted(uc_engine *Uc) {
    if (!ObserverProblem.empty()) {
      return;
    }
    // The hook sits on the function's first instruction, where the return address is still at RSP.
    // The function is skipped by returning in its place, the way ServeStub does.
    const std::uint64_t Rsp = Reg(Uc, UC_X86_REG_RSP);
    std::uint64_t Return = 0;
    if (uc_mem_read(Uc, Rsp, &Return, 8) != UC_ERR_OK) {
      Stop(Uc, FaultKind::ReadUnmapped, Rsp, "no return address for MessageTextWanted");
      return;
    }
    SetReg(Uc, UC_X86_REG_RAX, 1);
    SetReg(Uc, UC_X86_REG_RSP, Rsp + 8);
    SetReg(Uc, UC_X86_REG_RIP, Return);
  }

  // ---- Calls into the image ----

  std::optional<EFI_STATUS> Run(std::uint64_t Address, std::span<const std::uint64_t> Arguments) {
    if (LastFault || Resetting) {
      return std::nullopt;
    }
    if (Arguments.size() > 4) {
      throw std::invalid_argument("at most four arguments are passed in registers");
    }
    if (Depth >= kMaxNesting) {
      Record(FaultKind::NestingTooDeep, Address, Address,
             std::to_string(Depth) + " calls into the image are active");
      return std::nullopt;
    }
    if (Depth == 0) {
      SyncFoundationBlocks();
    }
    Cpu &C = CpuAt(Depth);
    uc_engine *Uc = C.Uc;
    std::uint64_t Top = StackBottom + Options.StackSize;
    if (Depth > 0) {
      Top = (Reg(Cpus[Depth - 1]->Uc, UC_X86_REG_RSP) - kNestedStackGap) & ~std::uint64_t{15};
    }
    // As after a call: the return address at RSP, 32 bytes of shadow space above it.
    const std::uint64_t Rsp = Top - 0x30 - 8;
    if (Rsp < StackBottom + 0x400) {
      Record(FaultKind::StackOverflow, Rsp, Address, "no stack left for a nested call");
      return std::nullopt;
    }
    const std::uint64_t Return = ReturnStub();
    std::memcpy(reinterpret_cast<void *>(Rsp), &Return, 8);

    const int ArgumentRegisters[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (std::size_t I = 0; I < 4; I++) {
      SetReg(Uc, ArgumentRegisters[I], I < Arguments.size() ? Arguments[I] : kVolatilePoison);
    }
    SetReg(Uc, UC_X86_REG_RAX, kVolatilePoison);
    SetReg(Uc, UC_X86_REG_R10, kVolatilePoison);
    SetReg(Uc, UC_X86_REG_R11, kVolatilePoison);
    SetReg(Uc, UC_X86_REG_RSP, Rsp);
    std::array<std::uint64_t, kCalleeSaved.size()> Seeds{};
    for (std::size_t I = 0; I < kCalleeSaved.size(); I++) {
      Seeds[I] = 0x5EED000000000000ull | (Depth << 16) | I;
      SetReg(Uc, kCalleeSaved[I], Seeds[I]);
    }
    std::array<std::array<std::uint8_t, 16>, 10> XmmSeeds{};
    for (std::size_t I = 0; I < XmmSeeds.size(); I++) {
      XmmSeeds[I].fill(static_cast<std::uint8_t>(0xA0 + I));
      uc_reg_write(Uc, UC_X86_REG_XMM6 + static_cast<int>(I), XmmSeeds[I].data());
    }

    if (Depth == 0) {
      CallInstructions = 0;
    }
    if (Options.Progress != nullptr) {
      Options.Progress->LastCall = Address;
      Options.Progress->LastBlock = 0;
    }
    Depth++;
    Stats.ModuleCalls++;
    Stats.DeepestNesting = std::max(Stats.DeepestNesting, Depth);
    const uc_err Err = uc_emu_start(Uc, Address, ReturnStub(), 0, 0);
    Depth--;

    const std::uint64_t Rip = Reg(Uc, UC_X86_REG_RIP);
    if (LastFault) {
      return std::nullopt;
    }
    if (Resetting) {
      Resetting = Depth > 0; // the module asked for a reset: no status, and no fault
      return std::nullopt;
    }
    if (Err != UC_ERR_OK) {
      Record(FaultKind::HostError, Rip, Rip, std::string("emulator stopped: ") + uc_strerror(Err));
      return std::nullopt;
    }
    if (Rip != ReturnStub()) {
      std::uint8_t Previous = 0;
      const bool Halted = uc_mem_read(Uc, Rip - 1, &Previous, 1) == UC_ERR_OK && Previous == 0xF4;
      Record(Halted ? FaultKind::Halt : FaultKind::HostError, Rip - (Halted ? 1 : 0), Rip,
             Halted ? "" : "the emulator stopped before the call returned");
      return std::nullopt;
    }
    const std::uint64_t Status = Reg(Uc, UC_X86_REG_RAX);
    // The convention: the return address popped, callee-saved registers as they were.
    const std::uint64_t RspAfter = Reg(Uc, UC_X86_REG_RSP);
    if (RspAfter != Rsp + 8) {
      Record(FaultKind::CallingConvention, Address, Rip,
             "RSP " + Hex(RspAfter) + " on return, expected " + Hex(Rsp + 8));
      return std::nullopt;
    }
    for (std::size_t I = 0; I < kCalleeSaved.size(); I++) {
      if (Reg(Uc, kCalleeSaved[I]) != Seeds[I]) {
        Record(FaultKind::CallingConvention, Address, Rip,
               std::string(kCalleeSavedNames[I]) + " not restored on return");
        return std::nullopt;
      }
    }
    for (std::size_t I = 0; I < XmmSeeds.size(); I++) {
      std::array<std::uint8_t, 16> Now{};
      uc_reg_read(Uc, UC_X86_REG_XMM6 + static_cast<int>(I), Now.data());
      if (Now != XmmSeeds[I]) {
        Record(FaultKind::CallingConvention, Address, Rip,
               "XMM" + std::to_string(6 + I) + " not restored on return");
        return std::nullopt;
      }
    }
    return Status;
  }

  // A callback the module registered (its descriptor lies in emulated memory, or its address in
  // the image) runs emulated wherever it points, so a bad address faults in the emulator; only a
  // descriptor of the host's own is called natively.
  EFI_STATUS InvokeNotify(const sim::NotifyCall &Call) {
    const auto Address = reinterpret_cast<std::uint64_t>(Call.Notify);
    const auto Descriptor = reinterpret_cast<std::uint64_t>(Call.Descriptor);
    if (!Layout.Contains(Address) &&
        MappingOf(Descriptor, sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)) == nullptr) {
      return Call.Notify(Call.PeiServices, Call.Descriptor, Call.Ppi);
    }
    const std::uint64_t Arguments[3] = {reinterpret_cast<std::uint64_t>(Call.PeiServices),
                                        reinterpret_cast<std::uint64_t>(Call.Descriptor),
                                        reinterpret_cast<std::uint64_t>(Call.Ppi)};
    // The Foundation needs a status, so a fault becomes kEmulationAborted. The reason stays in
    // LastFault, which also makes the service that led to this callback stop its own CPU.
    return Run(Address, Arguments).value_or(kEmulationAborted);
  }
};

// Foundation is kept by reference and must outlive the calls made here. LoadError derives from
// std::runtime_error, which is also thrown when an address range is taken, so a handler that tells
// them apart must catch LoadError first.
ModuleEmulator::ModuleEmulator(std::span<const std::uint8_t> ImageFile,
                               sim::PeiFoundation &Foundation, const EmulatorOptions &Options)
    : P(std::make_unique<Impl>(ImageFile, Foundation, Options)) {}

ModuleEmulator::~ModuleEmulator() = default;

// The file handle goes in RCX and the services pointer in RDX. An empty result means a fault; an
// EFI error status is an ordinary return.
std::optional<EFI_STATUS> ModuleEmulator::CallEntry(std::uint64_t FileHandle) {
  const std::uint64_t Arguments[2] = {FileHandle,
                                      reinterpret_cast<std::uint64_t>(P->Foundation.PeiServices())};
  return P->Run(P->Layout.EntryAddress(), Arguments);
}

EFI_STATUS ModuleEmulator::InvokeNotify(const sim::NotifyCall &Call) {
  return P->InvokeNotify(Call);
}

// Address is absolute: an RVA from a link map needs Layout().Base added. More than four arguments
// throw std::invalid_argument, unless an earlier fault already makes the call return empty.
std::optional<EFI_STATUS> ModuleEmulator::Call(std::uint64_t Address,
                                               std::span<const std::uint64_t> Arguments) {
  return P->Run(Address, Arguments);
}

bool ModuleEmulator::Faulted() const {
  return P->LastFault.has_value();
}
const std::optional<Fault> &ModuleEmulator::LastFault() const {
  return P->LastFault;
}
const std::string &ModuleEmulator::ObserverProblem() const {
  return P->ObserverProblem;
}
// Totals over all calls so far, nested ones included; a new call does not reset them, unlike the
// count held against the budget.
const EmulatorStats &ModuleEmulator::Stats() const {
  return P->Stats;
}
const ImageLayout &ModuleEmulator::Layout() const {
  return P->Layout;
}

} // namespace quorvel::emu
