/*
 * QuorvelChannel.h: the QuorvelPei debug channel for every PEI module of a platform, in C.
 *
 * Link QuorvelChannel.lib (x86-64, Microsoft x64 convention, no writable data) and hand each debug
 * message of the PEI core and of every PEIM to one of the entries below, before any filtering by
 * level. The channel formats the message into at most 254 characters, prints nothing, and turns a
 * module-entry announcement into the boot-progress record in the upper CMOS bank:
 *
 *   PEI core, once at its start:                     "PEICORE.ENTRY([%g])" with the core's GUID
 *   dispatcher, right before each PEIM's entry point: "%a.ENTRY([%g])" with its name and file GUID
 *
 * Both markers are matched in upper or lower case. The trail owns CMOS indices 0x90, 0x91, 0x98,
 * 0x99, 0xA0-0xCF, 0xDF, 0xEF and 0xFF; while a message is being recorded nothing else may use
 * ports 0x70-0x73. The entries keep no state, are re-entrant and never fail.
 *
 * Directives: %d %u %x %X (int-sized, 'l' for 64 bits), %p, %c, %a (8-bit text), %s and %S
 * (16-bit text), %g (EFI_GUID *), %t (EFI_TIME *), %r (EFI_STATUS), '*' width and precision,
 * %%, and the flags '-', '+', ' ', '0', ','.
 */
#ifndef QUORVEL_CHANNEL_H
#define QUORVEL_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_EFIAPI __attribute__((ms_abi))
#else
#define QUORVEL_EFIAPI /* the compiler's own x64 convention is the Microsoft one */
#endif

/* Levels as the platform's debug calls pass them; the channel records whatever the level. */
#define QUORVEL_DEBUG_ERROR 0x80000000u
#define QUORVEL_DEBUG_INFO 0x00000040u
#define QUORVEL_DEBUG_VERBOSE 0x00400000u

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A printf-style debug call. Contract, as for any printf-style call: one argument after Format for
 * every argument its directives take, each in one 64-bit slot. %d %u %x %X read the low 32 bits
 * (an int is enough) unless 'l' or 'L' stands before the letter, %c the low 16 bits; a '*' width
 * or precision, %p, %r and the pointers of %a %s %S %g %t read the whole slot, so pass them as
 * 64-bit values (uint64_t, pointers). The entry takes exactly QuorvelFormatSlotCount(Format)
 * slots from the argument list, never one more, whatever was passed. A null Format returns at
 * once.
 */
void QUORVEL_EFIAPI QuorvelLogDebugMessage(uint32_t ErrorLevel, const char *Format, ...);

/*
 * The same message with its arguments already packed: Slots holds SlotCount 64-bit slots, one
 * per argument as above. Nothing past Slots[SlotCount - 1] is read; a format that takes more
 * arguments reads zeros for the missing ones (null pointers print their placeholder texts). A
 * null Format returns at once; a null Slots counts as no slots.
 */
void QUORVEL_EFIAPI QuorvelLogDebugMessageSlots(uint32_t ErrorLevel, const char *Format,
                                                const uint64_t *Slots, uint64_t SlotCount);

/*
 * The 64-bit slots the directives of Format take (each '*' and each directive that takes an
 * argument, one slot), as the channel's engine counts them; 0 for a null Format. For a platform
 * wrapper that forwards an argument list it holds as slots.
 */
uint64_t QUORVEL_EFIAPI QuorvelFormatSlotCount(const char *Format);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_CHANNEL_H */
