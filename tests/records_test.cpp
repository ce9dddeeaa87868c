/*
 * Pins the strings and status flags that the records code derives from its enums, so a change in
 * wording or classification fails here. The first tests compare chosen values with literal text,
 * and the last walks two enums by number to catch names used twice. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "crunchwell/records.h"

namespace crunchwell {
namespace {

TEST(Records, KindNames) {
    // The two name functions differ on Unknown: "other" here, "Unknown" from the debug form.
    EXPECT_EQ(kind_name(ImageKind::Unknown), "other");
    EXPECT_EQ(kind_name(ImageKind::WebP), "webp");
    EXPECT_EQ(kind_debug_name(ImageKind::WebP), "WebP");
    EXPECT_EQ(kind_debug_name(ImageKind::Unknown), "Unknown");
}

TEST(Records, OutcomeStatus) {
    // The reason alone decides the status here: NoSmallerEncoding gives AlreadyOptimal and
    // AnimatedPng gives Skipped, with the other arguments equal. Both count as unchanged; a
    // failure does not.
    const auto optimal =
        FileOutcome::left_as_is("a.png", ImageKind::Png, KeptReason::NoSmallerEncoding, 10);
    EXPECT_EQ(optimal.status, OutcomeStatus::AlreadyOptimal);
    EXPECT_TRUE(optimal.already_optimal());
    EXPECT_TRUE(optimal.unchanged());
    const auto skipped =
        FileOutcome::left_as_is("a.png", ImageKind::Png, KeptReason::AnimatedPng, 10);
    EXPECT_EQ(skipped.status, OutcomeStatus::Skipped);
    EXPECT_FALSE(skipped.already_optimal());
    EXPECT_TRUE(skipped.unchanged());
    const auto failed =
        FileOutcome::failure("a.png", ImageKind::Png, FileError{ErrorKind::Compress, "boom"}, 10);
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.unchanged());
    EXPECT_EQ(failed.error_message(), "boom");
}

// The texts users see are made here from kind and detail; each must stay as it was.
TEST(Records, ErrorMessages) {
    // Compress and Internal pass their detail through without a prefix, while OutOfMemory and the
    // two duplicate kinds have fixed texts and need no detail.
    const struct {
        FileError error;
        std::string_view message;
    } cases[] = {
        {{ErrorKind::Read, "No such file or directory"},
         "could not read: No such file or directory"},
        {{ErrorKind::Write, "Not a directory"}, "could not write: Not a directory"},
        {{ErrorKind::OutOfMemory, ""}, "out of memory"},
        {{ErrorKind::UnsupportedFormat, "Unknown"}, "format not supported yet: Unknown"},
        {{ErrorKind::AnimatedConversion, "Gif"},
         "animated Gif conversion is not supported yet (would drop frames)"},
        {{ErrorKind::DuplicateOutput, ""}, duplicate_out_dir_message},
        {{ErrorKind::DuplicateConverted, ""}, duplicate_converted_message},
        {{ErrorKind::Compress, "could not decode PNG: bad"}, "could not decode PNG: bad"},
        {{ErrorKind::Internal, "what"}, "what"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.message;
}

// Names are what machine-readable reports carry: distinct and never empty.
TEST(Records, NamesAreDistinct) {
    std::set<std::string_view> seen;
    // The cast from int relies on enumerators numbered from 0 without gaps and on
    // GifBackgroundIndex being last; a reason added after it would go unchecked.
    for (int r = 0; r <= static_cast<int>(KeptReason::GifBackgroundIndex); ++r) {
        const auto reason = static_cast<KeptReason>(r);
        // insert reports false for a name already in the set, so r identifies the later of two
        // equal names.
        EXPECT_TRUE(seen.insert(kept_reason_name(reason)).second) << r;
        EXPECT_FALSE(kept_reason_text(reason).empty()) << r;
    }
    // Names need to be distinct only within one enum, so an error kind may share a name with a
    // kept reason.
    seen.clear();
    for (int k = 0; k <= static_cast<int>(ErrorKind::Internal); ++k)
        EXPECT_TRUE(seen.insert(error_kind_name(static_cast<ErrorKind>(k))).second) << k;
    EXPECT_EQ(status_name(OutcomeStatus::AlreadyOptimal), "already_optimal");
    EXPECT_EQ(status_name(OutcomeStatus::Failed), "failed");
}

} // namespace
} // namespace crunchwell
