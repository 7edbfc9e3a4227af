// The version the programs print with --version: the project's version, and
// the commit when built from a git checkout, e.g. "0.3.6 (git 2af007c)".
// Built by cmake/VelmoraVersion.cmake. Any thread.
#pragma once

#include <string_view>

namespace velmora {

std::string_view version_text();

}  // namespace velmora
