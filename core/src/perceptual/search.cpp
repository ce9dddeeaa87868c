#include "perceptual/search.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "perceptual/distance.h"

namespace crunchwell::perceptual {

std::expected<Found, NotFound> lowest_within(const RgbaImage& reference, int lo, int hi,
                                             double target, const Encoder& encode,
                                             const Decoder& decode, const SearchLimits& limits) {
    // Only the bytes are kept of each trial: a full-size raster per trial would
    // multiply the memory a large photo takes. Every distance is measured at
    // full size: a reduced copy hides the very artefacts being bounded (at
    // half size a photo measures about half its distance).
    struct Trial {
        Bytes bytes;
        double distance = 0;
    };
    std::map<int, Trial> trials;
    int encodes = 0;
    std::string failure;
    auto measure = [&](int setting) -> std::optional<double> {
        if (auto it = trials.find(setting); it != trials.end()) return it->second.distance;
        ++encodes;
        auto encoded = encode(setting);
        if (!encoded) {
            failure = encoded.error();
            return std::nullopt;
        }
        auto pixels = decode(*encoded);
        if (!pixels) {
            failure = pixels.error();
            return std::nullopt;
        }
        auto d = butteraugli(reference, *pixels);
        if (!d) {
            failure = d.error();
            return std::nullopt;
        }
        trials[setting] = Trial{std::move(*encoded), *d};
        if (getenv("CW_DEBUG"))
            fprintf(stderr, "trial %d -> %.3f (%zu bytes)\n", setting, *d,
                    trials[setting].bytes.size());
        return *d;
    };

    // A first guess inside the range, then a bracket [low, high] with `high`
    // within the target and `low` beyond it, narrowed by interpolating the
    // distances measured at its ends (they fall smoothly with the setting), so
    // that a few encodes land within a step or two of the answer.
    std::optional<int> high, low;
    std::optional<double> d_high, d_low;
    int probe = std::clamp(limits.first_guess, lo, hi);
    // Which end the last two probes moved: interpolation that keeps moving the
    // same end converges slowly, so the next probe then halves the bracket.
    int same_side = 0;
    bool last_high = false;
    while (encodes < limits.max_trials) {
        auto d = measure(probe);
        if (!d) return std::unexpected(NotFound{failure, encodes});
        const bool is_high = *d <= target;
        same_side = (high && low && is_high == last_high) ? same_side + 1 : 0;
        last_high = is_high;
        if (is_high) {
            high = probe;
            d_high = d;
        } else {
            low = probe;
            d_low = d;
        }
        if (!high) {
            // Too far at the first guess: the top of the range brackets it, or
            // nothing does.
            if (probe == hi) break;
            probe = hi;
            continue;
        }
        if (!low) {
            if (probe == lo) break; // even the bottom qualifies
            probe = std::max(lo, probe - std::max(1, (probe - lo + 1) / 2));
            continue;
        }
        if (*high - *low <= limits.precision) break;
        const double t =
            same_side >= 1 ? 0.5 : (*d_low - target) / std::max(1e-6, *d_low - *d_high);
        int next = *low + int(std::lround(t * (*high - *low)));
        next = std::clamp(next, *low + 1, *high - 1);
        probe = next;
    }
    if (!high)
        return std::unexpected(NotFound{
            fmt::format("the highest setting tried is at distance {:.2f}, above the target {:.2f}",
                        d_low.value_or(0), target),
            encodes});
    // Of the qualifying trials, the fewest bytes (a higher setting can come out
    // smaller on some images).
    int best = *high;
    for (const auto& [setting, trial] : trials)
        if (trial.distance <= target && trial.bytes.size() < trials[best].bytes.size())
            best = setting;
    Trial& chosen = trials[best];
    return Found{best, std::move(chosen.bytes), chosen.distance, encodes};
}

} // namespace crunchwell::perceptual

namespace crunchwell::perceptual {

Mosaic plan_mosaic(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels,
                   std::uint32_t block) {
    Mosaic plan;
    if (std::uint64_t{width} * height <= max_pixels) return plan;
    std::uint32_t tile = 128;
    tile = std::min({tile, width / block * block, height / block * block});
    if (tile < 32) return plan; // a sliver: measured whole
    const std::uint64_t count =
        std::max<std::uint64_t>(1, max_pixels / (std::uint64_t{tile} * tile));
    const double aspect = double(width) / double(height);
    std::uint32_t across = static_cast<std::uint32_t>(
        std::clamp<double>(std::lround(std::sqrt(double(count) * aspect)), 1, width / tile));
    std::uint32_t down =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count / across, 1, height / tile));
    plan.tile = tile;
    plan.columns = across;
    plan.rows = down;
    auto spread = [&](std::uint32_t i, std::uint32_t n, std::uint32_t extent) {
        // Tile i of n, centred in its share of the extent, on the block grid.
        const double centre = (double(i) + 0.5) * double(extent) / double(n);
        const double start = std::clamp(centre - tile / 2.0, 0.0, double(extent - tile));
        return static_cast<std::uint32_t>(start) / block * block;
    };
    for (std::uint32_t r = 0; r < down; ++r)
        for (std::uint32_t c = 0; c < across; ++c)
            plan.origins.emplace_back(spread(c, across, width), spread(r, down, height));
    return plan;
}

Bytes cut_mosaic(const Mosaic& plan, ByteView pixels, std::uint32_t width, unsigned channels) {
    const std::size_t out_width = std::size_t{plan.columns} * plan.tile;
    Bytes out(out_width * plan.rows * plan.tile * channels);
    for (std::size_t i = 0; i < plan.origins.size(); ++i) {
        const auto [x0, y0] = plan.origins[i];
        const std::size_t column = i % plan.columns, row = i / plan.columns;
        for (std::uint32_t y = 0; y < plan.tile; ++y)
            std::copy_n(&pixels[((std::size_t{y0} + y) * width + x0) * channels],
                        std::size_t{plan.tile} * channels,
                        &out[((row * plan.tile + y) * out_width + column * plan.tile) * channels]);
    }
    return out;
}

std::expected<Found, NotFound> confirmed_at_full_size(const Stage& full, int setting, int hi,
                                                      double target, const SearchLimits& limits) {
    int encodes = 0;
    for (int round = 0; round <= limits.max_corrections; ++round) {
        ++encodes;
        auto encoded = full.encode(setting);
        if (!encoded) return std::unexpected(NotFound{encoded.error(), encodes});
        auto pixels = full.decode(*encoded);
        if (!pixels) return std::unexpected(NotFound{pixels.error(), encodes});
        auto d = butteraugli(*full.reference, *pixels);
        if (!d) return std::unexpected(NotFound{d.error(), encodes});
        if (*d <= target) return Found{setting, std::move(*encoded), *d, encodes};
        if (setting == hi) break;
        // The tiles missed what makes this image hard: climb towards the top.
        setting = std::min(hi, setting + std::max(1, (hi - setting + 2) / 3));
    }
    return std::unexpected(
        NotFound{fmt::format("no setting tried stays within distance {:.2f} at full size", target),
                 encodes});
}

std::expected<Found, NotFound> lowest_within(const Stage& full, const Stage& proxy, int lo, int hi,
                                             double target, const SearchLimits& limits) {
    auto on_proxy =
        lowest_within(*proxy.reference, lo, hi, target, proxy.encode, proxy.decode, limits);
    if (!on_proxy) return on_proxy;
    auto confirmed = confirmed_at_full_size(full, on_proxy->setting, hi, target, limits);
    if (confirmed)
        confirmed->encodes += on_proxy->encodes;
    else
        confirmed.error().encodes += on_proxy->encodes;
    return confirmed;
}

} // namespace crunchwell::perceptual
