/*
 * The TrailProbe module's messages, in C: a PEI core and dispatcher reporting through the channel
 * library's C entries (QuorvelChannel.h). Compiled for the firmware into TrailProbe.efi and for the
 * host, so the tests compare the shipped library with the host build on the same messages.
 */
#ifndef TRAIL_MESSAGES_H
#define TRAIL_MESSAGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How many PEIMs the dispatcher knows; their names and file GUIDs. */
#define TRAIL_PEIM_COUNT 5
const char *TrailPeimName(uint64_t Index);
const uint8_t *TrailPeimGuidBytes(uint64_t Index); /* 16 bytes, as the GUID is stored */
const uint8_t *TrailPeiCoreGuidBytes(void);

/*
 * One boot: the PEI core announces itself, then the dispatcher announces PEIMs 0 to
 * Boot % TRAIL_PEIM_COUNT right before entering each (the boot ends there, as a hang in that
 * PEIM would), with ordinary messages of every directive kind through both entries in between.
 */
void LogTrailBoot(uint64_t Boot);

#ifdef __cplusplus
}
#endif

#endif
