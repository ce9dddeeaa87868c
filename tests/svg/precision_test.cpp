#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "support/path_points.h"
#include "svg/precision.h"
#include "svg/svgmin.h"
#include "svg/values.h"

namespace crunchwell::svg {
namespace {

ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Three decimals, a point may move by 1/256 unit: a drawing measured in
// pixels, as the deeper effort rounds it.
constexpr Rounding pixels{3, 1.0 / 256, {1, 0, 0, 1, 0, 0}};

struct Case {
    const char* in;
    const char* out;
};

// Rounded path data in its shortest form.
TEST(SvgPrecision, PathDataRoundedToTheGrid) {
    const Case cases[] = {
        {"M10.123449 10.987651 L20.123449 10.987651", "m10.123 10.988h10"},
        // Relative values are differences of rounded positions: three steps of
        // a third end on the rounded sum, not on three rounded thirds.
        {"M5.1 5 l0.3333333 0.1 l0.3333333 0.1 l0.3333333 0.1", "m5.1 5 .333.1.334.1.333.1"},
        // A line whose end rounds to the current height is horizontal.
        {"M5 5 L9.5 5.0004", "m5 5h4.5"},
        // A control point within the tolerance of the reflection is implied.
        {"M5 5 C6 6 7 6 8 5 C9.0009 3.9991 10 4 11 5", "m5 5c1 1 2 1 3 0s2-1 3 0"},
        // A shorthand curve is rounded through its implied control point.
        {"M5 5 Q6.0001 6.0001 7 5 T9 5 T11 5", "m5 5q1 1 2 0t2 0 2 0"},
        // A circle needs no rotation.
        {"M5 5 A2.00001 2.00001 30 0 1 7.00001 7.00001", "m5 5a2 2 0 012 2"},
        // Positions on the rasterisers' fixed-point grid keep their digits.
        {"M5.1875 5.0009765625 L7.123456 8.1", "M5.1875 5.000977 7.123 8.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_path_data(c.in, false, pixels), c.out) << c.in;
    // Without a rounding the values keep every digit, as at the default effort.
    EXPECT_EQ(rewrite_path_data("M10.123449 10.987651 L20.123449 10.987651"),
              "m10.123449 10.987651h10");
}

// Arcs whose radii only just reach their end, like the halves of a circle an
// editor writes, put their centre where a renderer's rounding noise says; and
// one that rounding would swing keeps its place. Such paths keep their digits.
TEST(SvgPrecision, ArcsThatRoundingWouldMoveKeepTheirDigits) {
    const Case cases[] = {
        {"M21.781414 10.983024a9.975256 9.975256 0 1 1 -19.9505119 0",
         "m21.781414 10.983024a9.975256 9.975256 0 11-19.9505119 0"},
        {"M1.1 1.1 A0.0004 0.0004 0 0 1 1.1008 1.1", "m1.1 1.1a.0004.0004 0 01.0008 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_path_data(c.in, false, pixels), c.out) << c.in;
}

// The points a path passes through (ends of segments).
std::vector<std::pair<double, double>> ends(std::string_view d) {
    auto parsed = parse_path_data(d);
    if (!parsed) return {};
    return test::path_points(*parsed);
}

// However long the path, every point stays within the tolerance of where it
// was: errors do not add up along relative values.
TEST(SvgPrecision, LongPathsDoNotDrift) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> step(-3, 3);
    std::string d = "M100.123456 100.654321";
    const char* commands[] = {"l", "c", "h", "v", "q", "s"};
    for (int i = 0; i < 3000; ++i) {
        const char* c = commands[i % 6];
        d += ' ';
        d += c;
        const int n = *c == 'c' ? 6 : (*c == 'q' || *c == 's') ? 4 : (*c == 'l') ? 2 : 1;
        for (int k = 0; k < n; ++k) d += ' ' + std::to_string(step(random));
    }
    auto out = rewrite_path_data(d, false, pixels);
    ASSERT_TRUE(out);
    EXPECT_LT(out->size(), rewrite_path_data(d)->size() * 3 / 4);
    const auto before = ends(d), after = ends(*out);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        ASSERT_LE(std::hypot(before[i].first - after[i].first, before[i].second - after[i].second),
                  pixels.tolerance)
            << "point " << i;
}

TEST(SvgPrecision, DecimalsFollowTheScale) {
    struct Scale {
        Matrix to_pixels;
        double size_px;
        int decimals;
    };
    const Scale scales[] = {
        {{1, 0, 0, 1, 0, 0}, 608, 3},
        {{4, 0, 0, 4, 0, 0}, 608, 3},
        {{10, 0, 0, 10, 0, 0}, 608, 4},
        {{0, 10, -10, 0, 0, 0}, 608, 4}, // turned: the stretch counts
        {{0.01, 0, 0, 0.01, 0, 0}, 608, 1},
        {{1000, 0, 0, 1000, 0, 0}, 608, 6},
        {{1e9, 0, 0, 1e9, 0, 0}, 608, 8}, // never more than the most
        {{1, 0, 0, 1, 0, 0}, 16, 4},      // a small icon: a finer tolerance
    };
    for (const auto& s : scales) {
        auto r = rounding_for(s.to_pixels, s.size_px);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->decimals, s.decimals) << s.to_pixels[0] << " " << s.to_pixels[1];
        if (r->decimals < max_decimals) {
            EXPECT_LE(std::sqrt(0.5) * std::pow(10.0, -r->decimals), r->tolerance);
        }
    }
    EXPECT_FALSE(rounding_for({0, 0, 0, 0, 0, 0}, 608));
}

std::string simplified(const std::string& body, const Options& options) {
    const std::string doc =
        R"x(<svg xmlns="http://www.w3.org/2000/svg" )x"
        R"x(xmlns:xlink="http://www.w3.org/1999/xlink" width="600" height="400" )x"
        R"x(viewBox="0 0 600 400">)x" +
        body + "</svg>";
    auto out = svgmin(view(doc), options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : "";
}

// At the deeper effort coordinates take the decimals their scale needs:
// the transforms around an element count, and where the scale cannot be
// known from the document (reused content, markers turned by the path,
// transforms from a style sheet) the digits stay as at the default effort.
TEST(SvgPrecision, DocumentsRoundToTheirScale) {
    const std::string path = R"x(<path d="M1.23456789 2.34567891L3.45678912 1.23456789"/>)x";
    struct Doc {
        const char* name;
        std::string body;
        std::string expected_path;
    };
    const Doc docs[] = {
        {"drawn in pixels", path, "m1.235 2.346 2.222-1.111"},
        // (Outlined, so that the scale stays on the group.)
        {"under a scale", R"x(<g transform="scale(100)" stroke="#000"><g>)x" + path + "</g></g>",
         "m1.23457 2.34568 2.22222-1.11111"},
        {"in a symbol",
         R"x(<defs><symbol id="s">)x" + path + R"x(</symbol></defs><use xlink:href="#s"/>)x",
         "m1.23456789 2.34567891 2.22222123-1.11111102"},
        {"used elsewhere",
         R"x(<path id="p" d="M1.23456789 2.34567891L3.45678912 1.23456789"/>)x"
         R"x(<use xlink:href="#p" x="5"/>)x",
         "m1.23456789 2.34567891 2.22222123-1.11111102"},
        {"with a marker",
         R"x(<marker id="m"><path d="M0 0h1"/></marker><g marker-mid="url(#m)">)x" + path + "</g>",
         "m1.23456789 2.34567891 2.22222123-1.11111102"},
        {"with a sheet that transforms", R"x(<style>path{transform:scale(9)}</style>)x" + path,
         "m1.23456789 2.34567891 2.22222123-1.11111102"},
    };
    for (const auto& d : docs) {
        const std::string deep = simplified(d.body, Options{.deep = true, .scalable_root = true});
        EXPECT_NE(deep.find("d=\"" + d.expected_path + "\""), std::string::npos)
            << d.name << ": " << deep;
        // The default effort writes what it always wrote.
        const std::string normal = simplified(d.body, Options{.scalable_root = true});
        EXPECT_NE(normal.find("d=\"m1.23456789 2.34567891 2.22222123-1.11111102\""),
                  std::string::npos)
            << d.name << ": " << normal;
    }
}

// Shapes and polygons round as path data does; an edge on a pixel boundary
// of the drawing keeps its place. (Rounded corners keep the rectangles
// rectangles.)
TEST(SvgPrecision, ShapeGeometryRounds) {
    const std::string deep = simplified(
        R"x(<rect x="10.123456" y="20.654321" width="30.111111" height="40.999999" rx="1.0000001" fill="red"/>)x"
        R"x(<rect x="1.5" y="2.123456" width="3.5" height="4" rx="1" fill="red"/>)x"
        R"x(<polygon points="1.123456,2.123456 3.654321,4.654321 5.25,6"/>)x",
        Options{.deep = true, .scalable_root = true});
    EXPECT_NE(deep.find(R"x(x="10.123" y="20.654" width="30.111" height="41")x"), std::string::npos)
        << deep;
    EXPECT_NE(deep.find(R"x(x="1.5" y="2.123" width="3.5" height="4")x"), std::string::npos)
        << deep;
    // The polygon, written as a path, keeps its rounded points.
    EXPECT_NE(deep.find(R"x(d="m1.123 2.123L3.654 4.654 5.25 6")x"), std::string::npos) << deep;
    // A rect whose right edge lies on a pixel edge under a millimetre scale.
    const std::string mm =
        simplified(R"x(<g transform="scale(3.77952756)"><rect x="2.64583333" y="2.123456" )x"
                   R"x(width="10.58333333" height="5" rx="1" fill="red"/></g>)x",
                   Options{.deep = true, .scalable_root = true});
    EXPECT_NE(mm.find(R"x(x="2.64583333")x"), std::string::npos) << mm;
    EXPECT_NE(mm.find(R"x(width="10.58333333")x"), std::string::npos) << mm;
    EXPECT_NE(mm.find(R"x(y="2.123")x"), std::string::npos) << mm;
}

} // namespace
} // namespace crunchwell::svg
