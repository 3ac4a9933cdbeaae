// Platform seam: the interrupt descriptor table register.
//
// Contract: ReadIdtRegister stores the processor's IDT register image (SIDT) into the 10 bytes at
// Image: a 16-bit limit, then the 64-bit base, unaligned. It has no other effect and cannot fail.
// Backends: backend/x64 (the SIDT instruction) and backend/host (the image the simulated platform
// set).
#pragma once

#include "base/Base.h"

constexpr UINTN IDT_REGISTER_IMAGE_SIZE = 10;

void ReadIdtRegister(UINT8 *Image);
