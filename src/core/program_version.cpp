#include "core/program_version.h"

// Builds for update tests define FOTARO_PROGRAM_VERSION (see fotaro_program_build in CMake).
#ifndef FOTARO_PROGRAM_VERSION
#define FOTARO_PROGRAM_VERSION "3.17"
#endif

namespace fotaro {

const char VERSION[] = FOTARO_PROGRAM_VERSION;

}  // namespace fotaro
