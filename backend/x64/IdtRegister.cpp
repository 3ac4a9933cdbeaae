// x86-64 backend of the IDT seam: the SIDT instruction.
#include "pei/IdtRegister.h"

void ReadIdtRegister(UINT8 *Image) {
  __asm__ __volatile__("sidt %0"
                       : "=m"(*reinterpret_cast<UINT8(*)[IDT_REGISTER_IMAGE_SIZE]>(Image)));
}
