// The GUIDs built into the module. Defined in read-only data (base/Guids.cpp) so the image can
// run in place from flash.
#pragma once

#include "base/Base.h"

extern const EFI_GUID BrisaQuorvelHobGuid; // {609F29FE-8FA7-4C77-A6F8-186F7E74E803}
extern const EFI_GUID FidFileGuid;         // {3FD1D3A2-99F7-420B-BC69-8BB1D492A332}
extern const EFI_GUID PcdRecordFileGuid;   // {D45F6C15-A525-4F32-9191-676FA086918B}
extern const EFI_GUID RecoveryModePpiGuid; // {17EE496A-D8E4-4B9A-94D1-CE8272300850}
