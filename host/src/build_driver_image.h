// The driver image the build tree made: what a host run from the build tree loads when neither
// its root nor an installation beside its program has one.
#pragma once

namespace kilnar_host {

extern const char* const kBuildDriverImage;

} // namespace kilnar_host
