#include <gtest/gtest.h>

#include "records.h"

namespace crunchwell {
namespace {

TEST(Records, KindNames) {
    EXPECT_EQ(kind_name(ImageKind::Unknown), "other");
    EXPECT_EQ(kind_name(ImageKind::WebP), "webp");
    EXPECT_EQ(kind_debug_name(ImageKind::WebP), "WebP");
    EXPECT_EQ(kind_debug_name(ImageKind::Unknown), "Unknown");
}

TEST(Records, OutcomeStatus) {
    FileOutcome optimal{"a.png", "original", std::nullopt, 10, 10};
    EXPECT_TRUE(optimal.already_optimal());
    FileOutcome failed{"a.png", "original", "boom", 10, 10};
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.already_optimal());
}

} // namespace
} // namespace crunchwell
