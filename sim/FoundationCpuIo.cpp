// CPU I/O and PCI configuration: the two PPIs the services table points at.
#include "sim/FoundationState.h"

#include "progress/PortIo.h"

namespace quorvel::sim {
namespace {

constexpr UINT32 kWidthCount = 12; // Uint8 ... FillUint64
constexpr std::uint64_t kPortSpace = 0x10000;
// A longer access is not something a PEI module does; it is refused rather than run for ever.
constexpr UINTN kMaxAccessBytes = UINTN{1} << 24;

std::size_t UnitOf(UINT32 Width) {
  return std::size_t{1} << (Width & 3);
}

std::uint64_t ReadPorts(std::uint64_t Port, std::size_t Unit) {
  std::uint64_t Value = 0;
  for (std::size_t I = 0; I < Unit; I++) {
    Value |= std::uint64_t{PortRead8(static_cast<UINT16>(Port + I))} << (8 * I);
  }
  return Value;
}

void WritePorts(std::uint64_t Port, std::size_t Unit, std::uint64_t Value) {
  for (std::size_t I = 0; I < Unit; I++) {
    PortWrite8(static_cast<UINT16>(Port + I), static_cast<UINT8>(Value >> (8 * I)));
  }
}

struct FixedAccess {
  bool Io = false;
  bool Write = false;
  std::size_t Unit = 1;
};

// IoRead8 ... MemWrite64, by their place in the PPI.
FixedAccess FixedAccessOf(PeiService Function) {
  const auto Index =
      static_cast<std::size_t>(Function) - static_cast<std::size_t>(PeiService::CpuIoIoRead8);
  return {Index < 8, (Index / 4) % 2 == 1, std::size_t{1} << (Index % 4)};
}

} // namespace

EFI_STATUS PeiFoundation::CpuIoAccess(PeiService Function, UINT32 Width, std::uint64_t Address,
                                      UINTN Count, VOID *Buffer, bool Reachable) {
  const std::size_t Call = S->Begin(Function, {Width, Address, Count, AddressOf(Buffer)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const bool Io = Function == PeiService::CpuIoIoRead || Function == PeiService::CpuIoIoWrite;
  const bool Write = Function == PeiService::CpuIoMemWrite || Function == PeiService::CpuIoIoWrite;
  if (Width >= kWidthCount || Buffer == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const std::size_t Unit = UnitOf(Width);
  const bool Fifo = Width >= 4 && Width < 8; // the address stays, the buffer moves
  const bool Fill = Width >= 8;              // the buffer stays, the address moves
  if (Count > kMaxAccessBytes / Unit) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const std::uint64_t Span = Fifo ? Unit : Count * Unit;
  if (Io ? Address > kPortSpace || Span > kPortSpace - Address
         : (Count != 0 && (!Reachable || Address == 0 || Address + Span < Address))) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  auto *Bytes = static_cast<std::uint8_t *>(Buffer);
  for (UINTN I = 0; I < Count; I++) {
    const std::uint64_t At = Address + (Fifo ? 0 : I * Unit);
    std::uint8_t *Data = Bytes + (Fill ? 0 : I * Unit);
    if (Io) {
      if (Write) {
        std::uint64_t Value = 0;
        std::memcpy(&Value, Data, Unit);
        WritePorts(At, Unit, Value);
      } else {
        const std::uint64_t Value = ReadPorts(At, Unit);
        std::memcpy(Data, &Value, Unit);
      }
    } else if (Write) {
      std::memcpy(PointerAt<void>(At), Data, Unit);
    } else {
      std::memcpy(Data, PointerAt<const void>(At), Unit);
    }
  }
  return S->Finish(Call, EFI_SUCCESS);
}

std::uint64_t PeiFoundation::CpuIoRead(PeiService Function, std::uint64_t Address, bool Reachable) {
  const std::size_t Call = S->Begin(Function, {Address, 0, 0, 0});
  const FixedAccess Access = FixedAccessOf(Function);
  const std::uint64_t AllOnes =
      Access.Unit == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * Access.Unit)) - 1;
  if (S->Injected(Call)) {
    return AllOnes;
  }
  // These return the value alone: a bad address reads as an unwired bus does.
  if (Access.Io ? Address > kPortSpace - Access.Unit : (!Reachable || Address == 0)) {
    S->Finish(Call, EFI_INVALID_PARAMETER, AllOnes);
    return AllOnes;
  }
  std::uint64_t Value = 0;
  if (Access.Io) {
    Value = ReadPorts(Address, Access.Unit);
  } else {
    std::memcpy(&Value, PointerAt<const void>(Address), Access.Unit);
  }
  S->Finish(Call, EFI_SUCCESS, Value);
  return Value;
}

void PeiFoundation::CpuIoWrite(PeiService Function, std::uint64_t Address, std::uint64_t Value,
                               bool Reachable) {
  const std::size_t Call = S->Begin(Function, {Address, Value, 0, 0});
  if (S->Injected(Call)) {
    return;
  }
  const FixedAccess Access = FixedAccessOf(Function);
  if (Access.Io ? Address > kPortSpace - Access.Unit : (!Reachable || Address == 0)) {
    S->Finish(Call, EFI_INVALID_PARAMETER);
    return;
  }
  if (Access.Io) {
    WritePorts(Address, Access.Unit, Value);
  } else {
    std::memcpy(PointerAt<void>(Address), &Value, Access.Unit);
  }
  S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::PciCfgAccess(PeiService Function, UINT32 Width, std::uint64_t Address,
                                       VOID *Buffer, const VOID *ClearBits) {
  const std::size_t Call =
      S->Begin(Function, {Width, Address, AddressOf(Buffer), AddressOf(ClearBits)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  const bool Modify = Function == PeiService::PciCfgModify;
  if (Width > static_cast<UINT32>(IoWidth::Uint64) || Buffer == nullptr ||
      (Modify && ClearBits == nullptr)) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const std::size_t Unit = UnitOf(Width);
  const std::uint64_t AllOnes =
      Unit == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * Unit)) - 1;
  PciConfigAccess Access;
  Access.Width = static_cast<IoWidth>(Width);
  Access.Address = Address;
  // No device answers: reads give all ones and writes go nowhere.
  if (Function == PeiService::PciCfgRead) {
    std::memcpy(Buffer, &AllOnes, Unit);
    Access.Value = AllOnes;
  } else {
    std::uint64_t Set = 0, Clear = 0;
    std::memcpy(&Set, Buffer, Unit);
    if (Modify) {
      std::memcpy(&Clear, ClearBits, Unit);
      Set = (AllOnes & ~Clear) | Set;
    }
    Access.Write = true;
    Access.Value = Set & AllOnes;
  }
  S->PciAccesses.push_back(Access);
  return S->Finish(Call, EFI_SUCCESS, Access.Value);
}

const std::vector<PciConfigAccess> &PeiFoundation::PciConfigAccesses() const {
  return S->PciAccesses;
}

} // namespace quorvel::sim
