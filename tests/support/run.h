// A run of the built veskor program, the same call on every host.
#pragma once

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace veskor::testing {

// Runs veskor with the given arguments in the work directory, standard
// input from input, to its end.
RunResult runVeskor(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input = "");

}  // namespace veskor::testing
