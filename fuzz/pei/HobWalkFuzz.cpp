// The GUID HOB walk over arbitrary HOB lists. The input is turned into a well-formed list (each
// HOB's length leads to the next, an END HOB closes it) placed so that its last byte is the last
// readable byte before a PROT_NONE page: a walk that steps past the END HOB, or reads a name
// beyond a HOB, faults or disagrees with the reference walk below.
//
// Input: 16 bytes of the wanted name, then records of 3 bytes each followed by content:
//   byte 0  type: below 0xC0 a GUID-extension HOB, else one of the other types (END included)
//   byte 1  length in 8-byte units; 0 gives a declared length of (byte 2 & 7), which ends the walk
//   byte 2  bit 7: write the wanted name into the HOB (as far as the HOB reaches); bit 6: once
//           the list is built, the wanted name becomes the 16 bytes from this HOB's offset 8
//           (for a HOB too short to hold a name, bytes of the HOBs after it)
//   then the HOB's bytes after its header, as far as the input lasts.
#include "pei/HobLib.h"

#include "backend/host/HostPlatform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kListCapacity = 0x10000;

void Check(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

// Memory whose last readable byte sits just before an inaccessible page.
class GuardedList {
public:
  GuardedList() {
    Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *Memory = mmap(nullptr, kListCapacity + Page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Check(Memory != MAP_FAILED);
    Base = static_cast<std::uint8_t *>(Memory);
    Check(mprotect(Base + kListCapacity, Page, PROT_NONE) == 0);
  }
  std::uint8_t *Place(const std::vector<std::uint8_t> &List) {
    std::uint8_t *Start = Base + kListCapacity - List.size();
    std::memcpy(Start, List.data(), List.size());
    return Start;
  }

private:
  std::size_t Page = 0;
  std::uint8_t *Base = nullptr;
};

// The module finds the list through the services table it locates with the IDT register, as
// in the PEI phase: a table whose GetHobList yields the list under test.
VOID *gList = nullptr;

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  *HobList = gList;
  return EFI_SUCCESS;
}

struct FakeServices {
  EFI_PEI_SERVICES Table{};
  const EFI_PEI_SERVICES *Cell = &Table;
  std::uint64_t Idt[2] = {};
  FakeServices() {
    Table.GetHobList = GetHobList;
    Idt[0] = reinterpret_cast<std::uintptr_t>(&Cell);
    quorvel::host::SetIdtRegister(0x0FFF, reinterpret_cast<std::uintptr_t>(&Idt[1]));
  }
};

constexpr UINT16 kOtherTypes[] = {EFI_HOB_TYPE_HANDOFF,
                                  EFI_HOB_TYPE_MEMORY_ALLOCATION,
                                  EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                  EFI_HOB_TYPE_FV,
                                  EFI_HOB_TYPE_CPU,
                                  EFI_HOB_TYPE_MEMORY_POOL,
                                  EFI_HOB_TYPE_FV2,
                                  EFI_HOB_TYPE_UNUSED,
                                  EFI_HOB_TYPE_END_OF_HOB_LIST};

std::vector<std::uint8_t> BuildList(const std::uint8_t *Data, std::size_t Size, EFI_GUID &Name) {
  std::vector<std::uint8_t> List;
  std::size_t NameFrom = SIZE_MAX;
  std::size_t At = 0;
  while (At + 3 <= Size && List.size() + 8 + 2040 + 8 <= kListCapacity) {
    const std::uint8_t Kind = Data[At], Units = Data[At + 1], Flags = Data[At + 2];
    At += 3;
    const UINT16 Type = Kind < 0xC0 ? EFI_HOB_TYPE_GUID_EXTENSION
                                    : kOtherTypes[(Kind - 0xC0) % std::size(kOtherTypes)];
    const UINT16 Length = Units == 0 ? static_cast<UINT16>(Flags & 7) : UINT16(Units * 8);
    // A declared length under 8 still occupies a whole header in memory.
    const std::size_t Span = Length < 8 ? 8 : Length;
    const std::size_t Hob = List.size();
    List.resize(Hob + Span, 0);
    const EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    std::memcpy(List.data() + Hob, &Header, sizeof Header);
    const std::size_t Body = std::min(Span - 8, Size - At);
    std::memcpy(List.data() + Hob + 8, Data + At, Body);
    At += Body;
    if ((Flags & 0x80) != 0 && Span > 8) {
      std::memcpy(List.data() + Hob + 8, &Name, std::min<std::size_t>(16, Span - 8));
    }
    if ((Flags & 0x40) != 0 && NameFrom == SIZE_MAX) {
      NameFrom = Hob + 8;
    }
  }
  const EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  const std::size_t Last = List.size();
  List.resize(Last + 8);
  std::memcpy(List.data() + Last, &End, sizeof End);
  if (NameFrom != SIZE_MAX && NameFrom + 16 <= List.size()) {
    std::memcpy(&Name, List.data() + NameFrom, 16);
  }
  return List;
}

// The walk as the list's layout defines it: HOBs of the GUID-extension type long enough to hold
// a name, with that name, in list order.
std::vector<const std::uint8_t *> ReferenceMatches(const std::uint8_t *List, const EFI_GUID &Name,
                                                   std::vector<const std::uint8_t *> *Extensions) {
  std::vector<const std::uint8_t *> Found;
  for (const std::uint8_t *Hob = List;;) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, Hob, sizeof Header);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < 8) {
      return Found;
    }
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      Extensions->push_back(Hob);
      if (Header.HobLength >= 24 && std::memcmp(Hob + 8, &Name, 16) == 0) {
        Found.push_back(Hob);
      }
    }
    Hob += Header.HobLength;
  }
}

UINT16 LengthOf(const void *Hob) {
  EFI_HOB_GENERIC_HEADER Header;
  std::memcpy(&Header, Hob, sizeof Header);
  return Header.HobLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  static GuardedList Memory;
  static FakeServices Services;
  EFI_GUID Name{};
  std::memcpy(&Name, Data, std::min<std::size_t>(16, Size));
  const std::size_t Skip = std::min<std::size_t>(16, Size);
  const std::uint8_t *List = Memory.Place(BuildList(Data + Skip, Size - Skip, Name));
  gList = const_cast<std::uint8_t *>(List);

  std::vector<const std::uint8_t *> Extensions;
  const std::vector<const std::uint8_t *> Expected = ReferenceMatches(List, Name, &Extensions);

  std::vector<const std::uint8_t *> Found;
  for (auto *Hob = static_cast<const std::uint8_t *>(FindFirstGuidHob(&Name)); Hob != nullptr;
       Hob = static_cast<const std::uint8_t *>(FindNextGuidHob(&Name, Hob + LengthOf(Hob)))) {
    Found.push_back(Hob);
  }
  Check(Found == Expected);

  std::vector<const std::uint8_t *> Walked;
  for (auto *Hob = static_cast<const std::uint8_t *>(FindNextGuidExtensionHob(List));
       Hob != nullptr;
       Hob = static_cast<const std::uint8_t *>(FindNextGuidExtensionHob(Hob + LengthOf(Hob)))) {
    Walked.push_back(Hob);
  }
  Check(Walked == Extensions);
  return 0;
}
