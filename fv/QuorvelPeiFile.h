// How QuorvelPei stands in a firmware volume: the FFS file name GUID chosen for this module and
// its user-interface name. The packaging, the sample firmware and the tools share these.
#pragma once

#include "base/Base.h"

namespace quorvel::fv {

// {863C0404-45CB-428A-85F2-FC550C8BD732}
inline constexpr EFI_GUID kQuorvelPeiFileGuid = {
    0x863C0404, 0x45CB, 0x428A, {0x85, 0xF2, 0xFC, 0x55, 0x0C, 0x8B, 0xD7, 0x32}};
inline constexpr char16_t kQuorvelPeiUiName[] = u"QuorvelPei";

} // namespace quorvel::fv
