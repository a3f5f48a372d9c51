// The write-fault seam as the profile functions see it.
#pragma once

namespace pxl::os2::profile {

#ifdef PXL_TEST_SEAMS
// Counts one profile write call; true when the armed fault falls on this one.
bool WriteFaultDue();
#else
constexpr bool WriteFaultDue() { return false; }
#endif

}  // namespace pxl::os2::profile
