// Platform seam: byte-wide I/O port access.
//
// Contract: each call is exactly one byte-wide access of the 16-bit port address Port: no delay,
// no retry, no read-back, no filtering. PortWrite8 returns the byte written. Nothing else in the
// module touches a port. Backends: backend/x64 (one in/out instruction each) and backend/host
// (the simulated port bus).
#pragma once

#include "base/Base.h"

UINT8 PortRead8(UINT16 Port);
UINT8 PortWrite8(UINT16 Port, UINT8 Value);
