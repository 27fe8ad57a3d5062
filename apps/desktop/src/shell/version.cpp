/*
 * Fixes the program's version at compile time, from the QUILLET_VERSION macro.
 */
#include "shell/version.h"

namespace quillet {

std::string_view product_version() { return QUILLET_VERSION; }

}  // namespace quillet
