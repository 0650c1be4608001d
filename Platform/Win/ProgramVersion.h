// What every program answers to --help and --version, so that they answer alike: help and the
// version go to standard output with exit status 0, and the version line is "NAME VERSION".
// The version is the project's (CMakeLists.txt), given to the programs only as KV_VERSION.
#pragma once

#include <cstdio>
#include <string_view>

#ifndef KV_VERSION
#error "KV_VERSION is given by kv_program_version() in CMake"
#endif

namespace kv {

inline constexpr const char kProgramVersion[] = KV_VERSION;

inline bool IsHelpSwitch(std::string_view arg) { return arg == "--help" || arg == "-h"; }
inline bool IsVersionSwitch(std::string_view arg) { return arg == "--version"; }

// Prints "NAME VERSION"; the exit status of the run (1 when standard output could not take it).
inline int PrintVersion(const char* program) {
  std::printf("%s %s\n", program, kProgramVersion);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Prints a help text; the exit status of the run, as PrintVersion.
inline int PrintHelp(const char* text) {
  std::fputs(text, stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kv
