#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "convert.h"
#include "crunchwell/handlers.h"

namespace crunchwell {
namespace {

// The registry is the one list of formats: each kind once, each extension and
// each --convert-to value once, and every target one that conversion can write.
TEST(FormatRegistry, EachKindExtensionAndTargetOnce) {
    std::set<ImageKind> kinds;
    std::set<std::string_view> extensions, targets;
    for (const FormatHandler& handler : format_handlers()) {
        EXPECT_TRUE(kinds.insert(handler.kind).second) << handler.name;
        EXPECT_EQ(handler.name, kind_name(handler.kind));
        EXPECT_LE(handler.listed_extensions, handler.extensions.size()) << handler.name;
        EXPECT_NE(handler.compress == nullptr, !handler.not_recompressed) << handler.name;
        for (std::string_view e : handler.extensions) {
            EXPECT_TRUE(extensions.insert(e).second) << e;
            EXPECT_TRUE(is_image_extension(e)) << e;
        }
        // Exactly the targets can be written, and a converted file is one
        // discovery takes.
        EXPECT_EQ(handler.encode != nullptr, !handler.target_names.empty()) << handler.name;
        if (handler.encode) {
            EXPECT_NE(std::find(handler.extensions.begin(), handler.extensions.end(),
                                handler.converted_extension),
                      handler.extensions.end())
                << handler.name;
        }
        for (std::string_view t : handler.target_names) {
            EXPECT_TRUE(targets.insert(t).second) << t;
            EXPECT_EQ(target_kind(t), handler.kind) << t;
            EXPECT_TRUE(converted_extension(handler.kind)) << t;
        }
    }
    for (ImageKind kind : {ImageKind::Unknown, ImageKind::Heic, ImageKind::Raw})
        EXPECT_EQ(handler_for(kind), nullptr) << kind_name(kind);
}

TEST(FormatRegistry, NamesAreMatchedWithoutCase) {
    EXPECT_TRUE(is_image_extension("JPG"));
    EXPECT_TRUE(is_image_extension("Tiff"));
    EXPECT_FALSE(is_image_extension("heic"));
    EXPECT_FALSE(is_image_extension("jp"));
    EXPECT_EQ(target_kind("TIF"), ImageKind::Tiff);
    EXPECT_EQ(target_kind("svg"), std::nullopt);
    EXPECT_EQ(target_kind("JXL"), ImageKind::Jxl);
    EXPECT_EQ(target_kind("heic"), std::nullopt);
}

// The texts users see in two messages, made from the registry.
TEST(FormatRegistry, Listings) {
    EXPECT_EQ(listed_extensions_text(),
              "jpg, jpeg, png, gif, webp, avif, jxl, svg, tif, tiff, bmp and ico");
    EXPECT_EQ(target_names_text(), "png, jpeg, jpg, webp, gif, avif, tiff, tif, bmp, ico or jxl");
}

} // namespace
} // namespace crunchwell
