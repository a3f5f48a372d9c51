/* Fault injection for tests of the profile (test builds only: PXL_TEST_SEAMS).
 *
 * A release build neither compiles nor exports this. Tests include it by path. */
#ifndef PXL_PROFILE_TEST_SEAM_H
#define PXL_PROFILE_TEST_SEAM_H

#include <pxl/os2def.h>

PXL_BEGIN_DECLS

/* Makes the n-th profile write call from now (PrfWriteProfileString or PrfWriteProfileData,
 * deletions included; 1 is the very next) return FALSE without touching the store. Only that
 * one call fails; 0 disarms. The environment variable PXL_TEST_PROFILE_FAIL_WRITE=n arms the
 * same count when the process first writes, so a child process can be armed; a call of this
 * function takes precedence over it.
 *
 * PXL_TEST_PROFILE_KILL_AT_WRITE=n kills the process with SIGKILL at its n-th profile write
 * call, before that write reaches the store: a crash at a known point of a change. */
PXLAPI void PrfTestFailWriteAfter(ULONG n);

PXL_END_DECLS

#endif
