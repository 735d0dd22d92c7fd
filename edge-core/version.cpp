/*
 * Hands out the version text that the build defines as VELMOR_VERSION.
 */
#include "edge-core/version.hpp"

namespace edge {

std::string_view program_version() { return VELMOR_VERSION; }

}  // namespace edge
