/*
 * ServiceProbe: a platform's PEI module of the project's own, in C, that calls every service of
 * the PEI services table and every function of the CpuIo and PciCfg PPIs with good and bad
 * arguments and checks each answer. The same source runs on the host Foundation (natively) and
 * under emulation. It declares its own PI types, as a platform's module built without this
 * project's headers would.
 *
 * Entered with a small file handle, that is the mode; any other handle is the module's own file
 * (mode PROBE_CHECK). It returns 0 when every check held, else PROBE_FAILURE(line) naming the
 * first check that did not.
 */
#ifndef QUORVEL_SERVICE_PROBE_H
#define QUORVEL_SERVICE_PROBE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROBE_EFIAPI __attribute__((ms_abi))

enum {
  PROBE_CHECK = 0,           /* every check, then return */
  PROBE_CHECK_THEN_WARM = 1, /* every check, then ResetSystem2 (warm) */
  PROBE_CHECK_THEN_COLD = 2, /* every check, then ResetSystem */
  PROBE_HOST = 0x10          /* added: run natively (no unmapped memory to try) */
};
#define PROBE_MODE_LIMIT 0x1000u
/* Started in this boot mode (flash update), it ends with a warm reset as in PROBE_CHECK_THEN_WARM.
 */
#define PROBE_RESET_BOOT_MODE 0x12u

#define PROBE_FAILURE_BASE 0x80000000DEAD0000ull
#define PROBE_FAILURE(Line) (PROBE_FAILURE_BASE | (uint64_t)(Line))

/* What the probe looks for in the volumes it is given: a PEIM with three RAW sections, the
 * third inside a GUID-defined section that says it has an authentication status. */
#define PROBE_FILE_GUID_BYTES                                                                      \
  0x5E, 0x7A, 0x10, 0xC3, 0x52, 0x9B, 0x4E, 0x41, 0x8D, 0x07, 0x6A, 0x31, 0x22, 0xF0, 0x9C, 0x4B
#define PROBE_RAW_1 "probe raw 1"
#define PROBE_RAW_2 "probe raw 2"
#define PROBE_RAW_3 "probe raw 3"
/* The status codes it reports: a progress code with its caller, and an error code without. */
#define PROBE_PROGRESS_TYPE 0x00000001u
#define PROBE_PROGRESS_VALUE 0x03020000u
#define PROBE_ERROR_TYPE 0x80000002u
#define PROBE_ERROR_VALUE 0x0102000Au
#define PROBE_CALLER_GUID_BYTES                                                                    \
  0x61, 0x0B, 0x3C, 0x7E, 0x14, 0xA2, 0x4F, 0x6D, 0x92, 0x5E, 0x10, 0x8B, 0x33, 0xC4, 0x7A, 0x02
/* The CMOS byte it reads and writes back through the CpuIo PPI. */
#define PROBE_CMOS_INDEX 0x40

uint64_t PROBE_EFIAPI RunServiceProbe(const void *FileHandle, const void *PeiServices);

#ifdef __cplusplus
}
#endif

#endif
