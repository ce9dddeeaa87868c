// The points a path passes through (the ends of its segments), whatever
// commands reach them: what path rewrites must keep where it was.
#pragma once

#include <utility>
#include <vector>

#include "svg/values.h"

namespace crunchwell::svg::test {

inline std::vector<std::pair<double, double>>
path_points(const std::vector<PathSegment>& segments) {
    std::vector<std::pair<double, double>> out;
    double x = 0, y = 0, sx = 0, sy = 0;
    for (const auto& s : segments) {
        const auto& a = s.args;
        switch (s.type) {
        case 'Z':
            x = sx, y = sy;
            break;
        case 'H':
            x = a[0];
            break;
        case 'V':
            y = a[0];
            break;
        case 'A':
            x = a[5], y = a[6];
            break;
        case 'C':
            x = a[4], y = a[5];
            break;
        case 'S':
        case 'Q':
            x = a[2], y = a[3];
            break;
        default:
            x = a[0], y = a[1];
            break;
        }
        if (s.type == 'M') sx = x, sy = y;
        out.emplace_back(x, y);
    }
    return out;
}

} // namespace crunchwell::svg::test
