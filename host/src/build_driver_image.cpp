#include "build_driver_image.h"

namespace kilnar_host {

// The only source of the host that names a path of the build tree (see host/CMakeLists.txt).
const char* const kBuildDriverImage = KILNAR_BUILD_DRIVER_IMAGE;

} // namespace kilnar_host
