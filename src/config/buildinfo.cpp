// Build facts, passed in by the build for this file alone so that a rebuild recompiles only it.
#include "config/config.h"

#ifndef ORV_BUILD_TIME
#define ORV_BUILD_TIME "unknown time"
#endif
#ifndef ORV_BUILD_TOOLCHAIN
#define ORV_BUILD_TOOLCHAIN "unknown toolchain"
#endif
#ifndef ORV_BUILD_PLATFORM
#define ORV_BUILD_PLATFORM "unknown platform"
#endif
#ifndef ORV_BUILD_REVISION
#define ORV_BUILD_REVISION "unknown"
#endif

namespace orv::config {

std::string BuildVersion() {
  return "# Built " ORV_BUILD_TIME " with " ORV_BUILD_TOOLCHAIN " for " ORV_BUILD_PLATFORM
         " from revision " ORV_BUILD_REVISION;
}

}  // namespace orv::config
