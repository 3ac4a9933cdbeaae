// The ChannelProbe firmware module: each entry runs the channel's scenarios once, so several
// entries build the CMOS boot history as several boots would.
#include "emu/testmodule/ChannelScenarios.h"
#include "pei/PiPei.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  LogChannelScenarios();
  return EFI_SUCCESS;
}
