/*
 * One PEI phase's debug messages as a platform sends them to the channel library's variadic C
 * entry (emu/testmodule/PhaseMessages.c), for bench_emulated_boot: the PEI core announces itself,
 * then PHASE_MODULES modules are entered; each is announced and sends ten ordinary messages, seven
 * with numbers, statuses and GUIDs and three with its name as text. Kinds selects what is sent, so
 * each kind can be measured alone. Freestanding C.
 */
#ifndef PHASE_MESSAGES_H
#define PHASE_MESSAGES_H

#include <stdint.h>

#define PHASE_MARKERS 1u /* the PEI core's marker and each module's */
#define PHASE_NUMBERS 2u /* seven messages per module with numbers, statuses and GUIDs */
#define PHASE_NAMES 4u   /* three messages per module with its name as text */
#define PHASE_ALL (PHASE_MARKERS | PHASE_NUMBERS | PHASE_NAMES)
#define PHASE_MODULES 40u

#ifdef __cplusplus
extern "C" {
#endif

void LogPhase(uint32_t Kinds);

#ifdef __cplusplus
}
#endif

#endif /* PHASE_MESSAGES_H */
