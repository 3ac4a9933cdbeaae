// Runs a firmware image (the shipped QuorvelPei.efi, or any PEIM built like it) inside an x86-64
// CPU emulator (Unicorn) against the simulated PEI Foundation.
//
// Address space: the emulated CPU sees exactly the host's addresses. The Foundation's blocks
// (services table, the pointer cell below the IDT base, HOB list, volumes) are mapped at the
// addresses they have on the host, each when the module first touches it (the emulator's cost of
// mapping a region grows with the regions it already has); the image, the module's stack and the
// service stubs are host memory placed at fixed low addresses and mapped at the same addresses. So
// a pointer the module hands to a service (a descriptor list in its image, an out-parameter on its
// stack) is the same pointer for the Foundation's service logic, and HOBs and volumes are shared
// byte for byte.
//
//   0x10000000  service stubs, one page, read+exec: 16 bytes per table slot, then the return stub
//   0x1000F000  guard page (unmapped): a stack overflow faults here
//   0x10010000  the module's stack, read+write (StackSize bytes)
//   LoadAddress the image, read+exec only: a write into it faults as it would in flash
//   (in place: the whole flash image at its flash address instead, read+exec only; when it
//   covers the stubs or the stack, those three move to the first 64 KiB boundary above it, so
//   any flash base can be run)
//
// Calls into the image follow the Microsoft x64 convention: arguments in RCX, RDX, R8, R9,
// 32 bytes of shadow space, RSP = 8 mod 16 at entry, the return address pointing at the return
// stub. Registers the convention says the callee keeps (RBX, RBP, RDI, RSI, R12-R15, XMM6-XMM15)
// are seeded with known values and checked on return. Each service slot of the table points at
// a stub; reaching it runs the Foundation's service logic with the arguments from RCX, RDX, R8
// and R9, puts the status in RAX, clobbers the volatile registers and returns to the caller.
// A notify callback the Foundation dispatches while the module runs (or later) runs in the
// emulator the same way, on a second CPU that shares all memory and starts below the first
// one's stack pointer. `in`/`out` reach PortRead8/PortWrite8, that is the port bus the
// simulation installed.
//
// Faults never reach the host: an access to unmapped or protected memory, a write into the
// image, an invalid instruction, an instruction a PEIM never executes (`syscall`, `sysenter`, a
// write to a control register, a descriptor-table load), a processor exception, a halt, a port
// access wider than a byte, a service argument that points outside emulated memory, a service
// the Foundation does not serve (FaultOnUnprovidedService), a callee-saved register or the stack
// pointer not restored, or more than InstructionBudget instructions in one call all stop the
// run and are kept as a Fault (kind, addresses, where, last service called). After a fault the
// emulator runs nothing more. The instruction a fault names is the one that faulted, wherever it
// lies in its translated block: memory accesses keep the CPU's instruction pointer exact, and a
// block that holds the bytes of a port access wider than a byte or of an instruction a PEIM never
// executes is run once instruction by instruction, where each is checked before it runs.
//
// While it exists the emulator owns the Foundation's service slots and notify invoker; the
// destructor puts the Foundation's own thunks and the native invoker back (RestoreFoundation). One
// emulator at a time per process (its addresses are fixed). Single-threaded.
#pragma once

#include "emu/ImageLoader.h"
#include "sim/PeiFoundation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorvel::emu {

inline constexpr std::uint64_t kStubPageAddress = 0x10000000;
inline constexpr std::uint64_t kStubSize = 16; // bytes per service stub
inline constexpr std::uint64_t kReturnStubAddress = kStubPageAddress + 0x800;
inline constexpr std::uint64_t kStackBottom = 0x10010000;
inline constexpr std::uint64_t kDefaultLoadAddress = 0x10100000;

// What an emulated notify callback returns to the Foundation when it faulted.
inline constexpr EFI_STATUS kEmulationAborted = EncodeError(21); // EFI_ABORTED

enum class FaultKind : std::uint8_t {
  ReadUnmapped,
  WriteUnmapped,
  FetchUnmapped,
  WriteIntoImage,
  WriteProtected, // a read-only page that is not the image (the service stubs)
  ReadProtected,
  FetchNonExecutable, // code run from the stack or Foundation memory
  StackOverflow,
  InvalidInstruction,
  ForbiddenInstruction, // syscall, sysenter, mov to a control register, lgdt, lidt, lldt, ltr
  ProcessorException,
  Halt,
  InstructionBudget,
  PortAccessWidth,
  BadServiceArgument,
  StrayStubJump,
  CallingConvention, // a callee-saved register, RSP or the stack alignment was not kept
  NestingTooDeep,
  UnprovidedService, // a table slot the simulated Foundation does not serve (with the option)
  HostError,         // the host side failed while serving the module (a message in Detail)
  EmulatorAbort,     // the CPU emulator itself aborted its process (seen by a parent process)
};
const char *FaultKindName(FaultKind Kind); // "write into the image", ...

struct Fault {
  FaultKind Kind = FaultKind::HostError;
  std::uint64_t Address = 0;            // the data address of a memory fault, else the code's
  std::uint64_t InstructionAddress = 0; // RIP when the fault was seen
  std::string Where;       // Address described: "image .data+0x0", "stack", "hob-list+0x40", ...
  std::string LastService; // the last service the module called, "" before any
  std::string Detail;
  std::string Mnemonic; // of the instruction, where the fault is about the instruction itself
  std::string Describe() const; // one line with all of the above
};

// Running in place, as on a board: the emulator's image file is then a whole flash image,
// mapped read+execute at FlashBase, and the PE32 or TE image whose section data starts at
// DataOffset runs right there: no copy, no relocation. An image not based where it lies runs
// all the same, with whatever its unrelocated pointers then do.
struct InPlaceOptions {
  std::uint64_t FlashBase = 0;     // address of the flash image's first byte
  std::size_t DataOffset = 0;      // of the section data in the flash image
  std::uint8_t SectionType = 0x10; // PE32 (0x10) or TE (0x12)
};

// The layout of the image that runs in place as Place says, without mapping anything; throws
// LoadError (with the offset in Flash of what is wrong, where one place is) for an image that
// cannot run there. The emulator checks the same before it runs.
ImageLayout PlanInPlace(std::span<const std::uint8_t> Flash, const InPlaceOptions &Place);

// Where the emulator leaves word of how far it got, for a process that watches it from outside
// (memory shared with a parent, which reports an abort of the emulator): the call from the host
// being run, the last block of the image executed, the last service called.
struct EmulatorProgress {
  std::uint64_t LastCall = 0;
  std::uint64_t LastBlock = 0;
  char LastService[32] = {};
};

struct EmulatorOptions {
  std::optional<InPlaceOptions> InPlace;
  std::uint64_t LoadAddress = kDefaultLoadAddress; // page-aligned, above the stack
  std::size_t StackSize = 0x10000;
  // Instructions one call from the host may take, nested callbacks included.
  std::uint64_t InstructionBudget = 20'000'000;
  // RVA of the image's ObserveFormattedMessage (from the link map), when known: the emulator
  // then forwards each message the channel formats to the host's ObserveFormattedMessage, so
  // the installed MessageSink sees them as in a host run.
  std::optional<std::uint64_t> ObserverRva;
  // RVA of the image's MessageTextWanted (from the same map): with the observer known, the
  // emulator answers it true, as the host does with a sink installed, so messages that cannot
  // record are formatted and seen too. Without it the image runs as on a board: such messages are
  // not formatted.
  std::optional<std::uint64_t> TextWantedRva;
  // Put the Foundation's own slots and the native invoker back on destruction. Off for an
  // emulator that may outlive its Foundation (a boot's runner): the slots then keep pointing at
  // stubs that are gone, which matters to nobody once that boot is over.
  bool RestoreFoundation = true;
  // When set, kept up to date while the emulator runs.
  EmulatorProgress *Progress = nullptr;
  // A call to a service the simulated Foundation does not serve stops the run with a fault
  // naming it (else it answers EFI_UNSUPPORTED). It serves every slot of the table and every
  // function of its CpuIo and PciCfg PPIs, so this is a guard for a function added later.
  bool FaultOnUnprovidedService = false;
  // Count the 64-byte code lines the image's blocks run through (CodeLineFills, CodeLines): a
  // set insert per block, so only for measurements.
  bool CountCodeLines = false;
};

struct EmulatorStats {
  std::uint64_t Instructions = 0; // executed in the image
  // Executed anywhere outside the service stubs: in place, in every module of the flash too.
  std::uint64_t AllInstructions = 0;
  std::uint64_t ServiceCalls = 0; // stubs reached
  std::uint64_t PortReads = 0;
  std::uint64_t PortWrites = 0;
  std::uint64_t ModuleCalls = 0;  // entry and callback calls run, nested ones included
  std::uint64_t Messages = 0;     // forwarded to the observer
  std::size_t DeepestNesting = 0; // 1 = calls from the host only
  // Where the code ran, outside the service stubs: the lowest start and highest end of the
  // translated blocks executed (CodeLow > CodeHigh before any ran).
  std::uint64_t CodeLow = ~std::uint64_t{0};
  std::uint64_t CodeHigh = 0;
  // Foundation blocks mapped into an emulated CPU: each is mapped when the module first touches
  // it, so a boot over many volumes pays for those it reads, not for all of them.
  std::size_t FoundationBlocksMapped = 0;
  // Translated blocks run once instruction by instruction, to check them (see above): those
  // holding the bytes of a port access wider than a byte, of an instruction a PEIM never executes,
  // or of an instruction the emulator's decoder does not know.
  std::size_t CheckedBlocks = 0;
  // With CountCodeLines: the distinct 64-byte lines of image code run, and the fetches a board
  // without a code cache would make (each time execution enters a line other than the last).
  std::uint64_t CodeLines = 0;
  std::uint64_t CodeLineFills = 0;
};

class ModuleEmulator {
public:
  // Loads and places ImageFile (throws LoadError when it cannot be placed, std::runtime_error
  // when the fixed addresses are taken or overlap the Foundation's blocks), takes over the
  // Foundation's service slots and its notify invoker.
  ModuleEmulator(std::span<const std::uint8_t> ImageFile, sim::PeiFoundation &Foundation,
                 const EmulatorOptions &Options = {});
  ~ModuleEmulator();
  ModuleEmulator(const ModuleEmulator &) = delete;
  ModuleEmulator &operator=(const ModuleEmulator &) = delete;

  // _ModuleEntryPoint(FileHandle, PeiServices) of the image. Nothing after a fault, nor when
  // the module called ResetSystem or ResetSystem2 (the Foundation's Reset() says which; no fault).
  std::optional<EFI_STATUS> CallEntry(std::uint64_t FileHandle);
  // How the Foundation's invoker runs a callback: one the module registered (address in the
  // image, or descriptor in emulated memory) is emulated; a host descriptor's callback is called
  // natively. kEmulationAborted after a fault.
  EFI_STATUS InvokeNotify(const sim::NotifyCall &Call);
  // Any EFIAPI function of the image with up to four 64-bit arguments.
  std::optional<EFI_STATUS> Call(std::uint64_t Address, std::span<const std::uint64_t> Arguments);

  bool Faulted() const;
  const std::optional<Fault> &LastFault() const;
  // Empty, or why the message observer (ObserverRva) was given up: it was reached with registers
  // that hold no message, so the link map it came from does not fit the image.
  const std::string &ObserverProblem() const;
  const EmulatorStats &Stats() const;
  const ImageLayout &Layout() const;

private:
  struct Impl;
  std::unique_ptr<Impl> P;
};

// The RVA of ObserveFormattedMessage in an lld-link map, if the map names it.
std::optional<std::uint64_t> FindObserverRva(const std::string &MapText);
// The RVA of MessageTextWanted, likewise.
std::optional<std::uint64_t> FindTextWantedRva(const std::string &MapText);
// Both, set in Options from one map.
void ObserveThroughMap(EmulatorOptions &Options, const std::string &MapText);

} // namespace quorvel::emu
