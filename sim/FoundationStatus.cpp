// Status codes, the boot mode and resets.
#include "sim/FoundationState.h"

namespace quorvel::sim {
namespace {

constexpr BootModeName kBootModes[] = {
    {"full-configuration", 0x00},
    {"minimal-configuration", 0x01},
    {"no-configuration-changes", 0x02},
    {"full-configuration-plus-diagnostics", 0x03},
    {"default-settings", 0x04},
    {"s4-resume", 0x05},
    {"s5-resume", 0x06},
    {"manufacturing", 0x07},
    {"s2-resume", 0x10},
    {"s3-resume", 0x11},
    {"flash-update", 0x12},
    {"recovery", 0x20},
};

} // namespace

std::span<const BootModeName> BootModeNames() {
  return kBootModes;
}

const char *BootModeText(UINT32 Mode) {
  for (const BootModeName &Known : kBootModes) {
    if (Known.Value == Mode) {
      return Known.Name;
    }
  }
  return "";
}

const char *ResetTypeName(UINT32 Type) {
  switch (Type) {
  case kResetCold:
    return "cold reset";
  case kResetWarm:
    return "warm reset";
  case kResetShutdown:
    return "shutdown";
  case kResetPlatformSpecific:
    return "platform-specific reset";
  default:
    return "unknown reset type";
  }
}

EFI_STATUS PeiFoundation::GetBootMode(UINT32 *BootMode) {
  const std::size_t Call = S->Begin(PeiService::GetBootMode, {AddressOf(BootMode), 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (BootMode == nullptr) {
    return S->Finish(Call, EFI_INVALID_PARAMETER);
  }
  const UINT32 Mode = S->Phit()->BootMode;
  StoreTo<UINT32>(BootMode, Mode);
  return S->Finish(Call, EFI_SUCCESS, Mode);
}

EFI_STATUS PeiFoundation::SetBootMode(UINT32 BootMode) {
  const std::size_t Call = S->Begin(PeiService::SetBootMode, {BootMode, 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  S->Phit()->BootMode = BootMode; // any value: the reserved and OEM ranges are the platform's
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::ReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance,
                                           const EFI_GUID *CallerId, const VOID *Data) {
  const std::size_t Call =
      S->Begin(PeiService::ReportStatusCode, {Type, Value, Instance, AddressOf(CallerId)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  StatusCodeRecord Record;
  Record.Type = Type;
  Record.Value = Value;
  Record.Instance = Instance;
  if (CallerId != nullptr) {
    Record.Caller = LoadFrom<EFI_GUID>(CallerId);
  }
  Record.HasData = Data != nullptr;
  S->StatusCodes.push_back(Record);
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::ResetSystem() {
  const std::size_t Call = S->Begin(PeiService::ResetSystem, {0, 0, 0, 0});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  if (!S->Reset) {
    S->Reset = ResetRequest{PeiService::ResetSystem, kResetCold, EFI_SUCCESS};
  }
  return S->Finish(Call, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::ResetSystem2(UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       const VOID *ResetData) {
  const std::size_t Call =
      S->Begin(PeiService::ResetSystem2, {ResetType, ResetStatus, DataSize, AddressOf(ResetData)});
  if (S->Injected(Call)) {
    return S->Calls[Call].Status;
  }
  // The first request is the one a board acts on.
  if (!S->Reset) {
    S->Reset = ResetRequest{PeiService::ResetSystem2, ResetType, ResetStatus};
  }
  return S->Finish(Call, EFI_SUCCESS);
}

const std::vector<StatusCodeRecord> &PeiFoundation::StatusCodes() const {
  return S->StatusCodes;
}

const std::optional<ResetRequest> &PeiFoundation::Reset() const {
  return S->Reset;
}

} // namespace quorvel::sim
