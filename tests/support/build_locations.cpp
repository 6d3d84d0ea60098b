/*
 * Defines the path constants from macros that the build must supply as string literals, so they
 * are constant-initialized and ready before any dynamic static initializer reads them.
 */
#include "build_locations.h"

namespace kilnar_build {

const char* const kDriverImage = KILNAR_BUILD_DRIVER_IMAGE;
const char* const kTestDriverImage = KILNAR_BUILD_TEST_DRIVER_IMAGE;
const char* const kCli = KILNAR_BUILD_CLI;
const char* const kHost = KILNAR_BUILD_HOST;
const char* const kInstaller = KILNAR_BUILD_INSTALLER;
const char* const kRegistryWriter = KILNAR_BUILD_REGISTRY_WRITER;
const char* const kSourceDir = KILNAR_BUILD_SOURCE_DIR;
const char* const kTestOutputDir = KILNAR_BUILD_TEST_OUTPUT_DIR;

} // namespace kilnar_build
