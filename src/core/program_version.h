#pragma once
// The program's own version. It is defined alone in program_version.cpp so that
// a build for tests can link a copy compiled with another version.
namespace fotaro {

extern const char VERSION[];

}  // namespace fotaro
