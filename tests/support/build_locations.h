// Where this build tree placed the programs and images that tests and benchmarks run. The
// paths are compiled into one source file rather than given to every compilation, so that a
// build of the same sources in another folder takes all other objects from the compiler cache.
#pragma once

namespace kilnar_build {

extern const char* const kDriverImage;     // Kilnar.sys
extern const char* const kTestDriverImage; // the platform tests' own small driver image
extern const char* const kCli;             // kilnar
extern const char* const kHost;            // kilnard
extern const char* const kInstaller;       // InstKilnar, with Kilnar.inf beside it
extern const char* const kRegistryWriter;  // a second process writing one registry
extern const char* const kSourceDir;       // the sources the build was made from
extern const char* const kTestOutputDir;   // screenshots and other things to look at

} // namespace kilnar_build
