#include "core/version.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

// The short version is the whole version's major and minor, as the About box shows it.
TEST(Version, ShortVersionIsMajorDotMinor) {
    EXPECT_EQ(std::string(kVersion), std::to_string(kVersionMajor) + "." +
                                         std::to_string(kVersionMinor) + "." +
                                         std::to_string(kVersionPatch));
    EXPECT_EQ(std::string(kShortVersion),
              std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor));
    if (std::string(kVersion) == "1.0.0") {
        EXPECT_STREQ(kShortVersion, "1.0");
    }
}

}  // namespace
}  // namespace morvane
