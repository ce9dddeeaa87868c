#include "jpeg_scans.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>

#include <oneapi/tbb/parallel_for.h>

namespace crunchwell::jpeg_scans {
namespace {

constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

// Where the AC band of a component may be cut in two: the low frequencies
// carry most of the bits and their statistics differ from the rest.
constexpr std::array<std::uint8_t, 5> band_cuts = {2, 5, 8, 12, 18};
// The cuts the quick search tries: those most often chosen by the full one.
constexpr std::array<std::uint8_t, 3> quick_cuts = {2, 5, 8};

// The deepest point transform tried: the first component (luminance, or the
// only one) gains most from sending its high bits first.
int deepest_bit(int component) {
    return component == 0 ? 3 : 2;
}

Scan ac(int component, int ss, int se, int ah, int al) {
    Scan s;
    s.components[0] = static_cast<std::uint8_t>(component);
    s.count = 1;
    s.ss = static_cast<std::uint8_t>(ss);
    s.se = static_cast<std::uint8_t>(se);
    s.ah = static_cast<std::uint8_t>(ah);
    s.al = static_cast<std::uint8_t>(al);
    return s;
}

Scan dc(const std::vector<int>& group, int ah, int al) {
    Scan s;
    s.count = static_cast<std::uint8_t>(group.size());
    for (std::size_t i = 0; i < group.size(); ++i)
        s.components[i] = static_cast<std::uint8_t>(group[i]);
    s.ah = static_cast<std::uint8_t>(ah);
    s.al = static_cast<std::uint8_t>(al);
    return s;
}

// How the DC coefficients are sent: the components grouped into scans, and
// whether their lowest bit follows in a second pass.
struct DcPlan {
    std::vector<std::vector<int>> groups;
    bool split_bit = false;

    void first_scans(Script& script) const {
        for (const auto& g : groups) script.push_back(dc(g, 0, split_bit ? 1 : 0));
    }
    void refinement_scans(Script& script) const {
        if (split_bit)
            for (const auto& g : groups) script.push_back(dc(g, 1, 0));
    }
};

std::vector<DcPlan> dc_plans(const Frame& frame) {
    std::vector<std::vector<std::vector<int>>> groupings;
    std::vector<std::vector<int>> separate;
    std::vector<int> all;
    for (int c = 0; c < frame.components; ++c) {
        separate.push_back({c});
        all.push_back(c);
    }
    groupings.push_back(separate);
    if (frame.components > 1 && frame.dc_interleavable) {
        groupings.push_back({all});
        if (frame.components == 3) groupings.push_back({{0}, {1, 2}});
    }
    std::vector<DcPlan> plans;
    for (bool split : {false, true})
        for (const auto& g : groupings) plans.push_back({g, split});
    return plans;
}

using Key = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t,
                       std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>;

Key key_of(const Scan& s) {
    return {s.components[0],
            s.components[1],
            s.components[2],
            s.components[3],
            s.count,
            s.ss,
            s.se,
            s.ah,
            s.al};
}

class Costs {
  public:
    void add(const Script& script, const std::vector<std::uint64_t>& sizes) {
        for (std::size_t i = 0; i < script.size(); ++i) costs_[key_of(script[i])] = sizes[i];
    }
    std::uint64_t of(const Scan& scan) const {
        const auto it = costs_.find(key_of(scan));
        return it == costs_.end() ? unknown : it->second;
    }
    std::uint64_t of(const Script& scans) const {
        std::uint64_t total = 0;
        for (const auto& s : scans) {
            const std::uint64_t c = of(s);
            if (c == unknown) return unknown;
            total += c;
        }
        return total;
    }

  private:
    std::map<Key, std::uint64_t> costs_;
};

// Writes the trials side by side and records the bytes of each of their scans;
// a trial the library refuses leaves its scans unmeasured.
void measure(const std::vector<Script>& trials, const Writer& write, Costs& costs) {
    std::vector<std::optional<std::vector<std::uint64_t>>> sizes(trials.size());
    tbb::parallel_for(std::size_t{0}, trials.size(), [&](std::size_t i) {
        auto file = write(trials[i]);
        if (!file) return;
        auto split = scan_sizes(*file);
        if (split && split->size() == trials[i].size()) sizes[i] = std::move(split);
    });
    for (std::size_t i = 0; i < trials.size(); ++i)
        if (sizes[i]) costs.add(trials[i], *sizes[i]);
}

// The bits below the point transform, sent one per pass over the whole band.
Script refinements(int component, int point) {
    Script out;
    for (int bit = point; bit >= 1; --bit) out.push_back(ac(component, 1, 63, bit, bit - 1));
    return out;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a == unknown || b == unknown ? unknown : a + b;
}

} // namespace

std::optional<std::vector<std::uint64_t>> scan_sizes(ByteView jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    std::vector<std::uint64_t> sizes;
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t start = none; // where the current scan's tables begin
    std::size_t at = 2;
    while (at + 2 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xD9) return sizes;
        if (at + 4 > jpeg.size()) return std::nullopt;
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
        if ((marker == 0xC4 || marker == 0xDA) && start == none) start = at;
        at += 2 + length;
        if (marker != 0xDA) continue;
        // Entropy-coded data runs to the next marker other than a stuffed zero
        // or a restart.
        while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 &&
                                         (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7)))
            at += jpeg[at] == 0xFF ? 2 : 1;
        sizes.push_back(at - start);
        start = none;
    }
    return std::nullopt;
}

std::expected<SearchResult, std::string> search(const Frame& frame, const Writer& write,
                                                Breadth breadth) {
    const bool full = breadth == Breadth::Full;
    const std::span<const std::uint8_t> cuts =
        full ? std::span<const std::uint8_t>(band_cuts) : std::span<const std::uint8_t>(quick_cuts);
    if (frame.components < 1 || frame.components > 4)
        return std::unexpected(std::string("scan search takes one to four components"));
    const int n = frame.components;
    const std::vector<DcPlan> plans = dc_plans(frame);
    Costs costs;
    int trials = 0;
    // Every trial carries one way of sending the DC coefficients; the plans are
    // spread over the trials so that each is measured once.
    std::size_t next_plan = 0;
    const auto with_dc = [&](Script ac_scans) {
        const DcPlan& plan = plans[next_plan < plans.size() ? next_plan : 0];
        ++next_plan;
        Script script;
        plan.first_scans(script);
        script.insert(script.end(), ac_scans.begin(), ac_scans.end());
        plan.refinement_scans(script);
        return script;
    };

    // First the point transform of each component, over the whole band: one
    // trial per depth, the refinement passes measured with the deepest.
    std::vector<Script> level_trials;
    for (int depth = 0; depth <= 3; ++depth) {
        Script scans;
        for (int c = 0; c < n; ++c) {
            if (depth > deepest_bit(c)) continue;
            scans.push_back(ac(c, 1, 63, 0, depth));
            if (depth == deepest_bit(c)) {
                const Script r = refinements(c, depth);
                scans.insert(scans.end(), r.begin(), r.end());
            }
        }
        level_trials.push_back(with_dc(scans));
    }
    measure(level_trials, write, costs);
    trials += static_cast<int>(level_trials.size());

    std::vector<int> point(static_cast<std::size_t>(n), 0);
    std::vector<std::uint64_t> best(static_cast<std::size_t>(n), unknown);
    for (int c = 0; c < n; ++c)
        for (int depth = 0; depth <= deepest_bit(c); ++depth) {
            const std::uint64_t cost =
                plus(costs.of(ac(c, 1, 63, 0, depth)), costs.of(refinements(c, depth)));
            if (cost < best[c]) {
                best[c] = cost;
                point[c] = depth;
            }
        }
    for (int c = 0; c < n; ++c)
        if (best[c] == unknown) return std::unexpected(std::string("no trial could be written"));

    // Then where to cut the band in two, at that point transform.
    std::vector<Script> cut_trials;
    for (std::uint8_t cut : cuts) {
        Script scans;
        for (int c = 0; c < n; ++c) {
            scans.push_back(ac(c, 1, cut, 0, point[c]));
            scans.push_back(ac(c, cut + 1, 63, 0, point[c]));
        }
        cut_trials.push_back(with_dc(scans));
    }
    // Plans not yet measured get a trial of their own with the best so far.
    while (next_plan < plans.size()) {
        Script scans;
        for (int c = 0; c < n; ++c) scans.push_back(ac(c, 1, 63, 0, point[c]));
        cut_trials.push_back(with_dc(scans));
    }
    measure(cut_trials, write, costs);
    trials += static_cast<int>(cut_trials.size());

    // Each component's band as cut points: {0, ..., 63}, a band after each.
    std::vector<std::vector<int>> bands(static_cast<std::size_t>(n));
    const auto band_cost = [&](int c, const std::vector<int>& edges) {
        std::uint64_t total = costs.of(refinements(c, point[c]));
        for (std::size_t i = 0; i + 1 < edges.size(); ++i)
            total = plus(total, costs.of(ac(c, edges[i] + 1, edges[i + 1], 0, point[c])));
        return total;
    };
    for (int c = 0; c < n; ++c) {
        bands[c] = {0, 63};
        std::uint64_t lowest = band_cost(c, bands[c]);
        for (std::uint8_t k : cuts) {
            const std::vector<int> edges = {0, k, 63};
            if (const std::uint64_t cost = band_cost(c, edges); cost < lowest) {
                lowest = cost;
                bands[c] = edges;
            }
        }
    }

    // Then a second cut on either side of the first. The pieces next to the
    // first cut are new (and narrow, so cheap to measure); the outer ones were
    // measured above. Cuts below and above the first fit in one trial.
    std::vector<std::vector<int>> below(static_cast<std::size_t>(n)), above(below);
    for (int c = 0; c < n && full; ++c) {
        if (bands[c].size() != 3) continue;
        for (std::uint8_t k : band_cuts) {
            if (k < bands[c][1]) below[c].push_back(k);
            if (k > bands[c][1]) above[c].push_back(k);
        }
    }
    std::vector<Script> second_trials;
    for (std::size_t i = 0;; ++i) {
        Script scans;
        for (int c = 0; c < n; ++c) {
            const int first = bands[c][1];
            if (i < below[c].size()) scans.push_back(ac(c, below[c][i] + 1, first, 0, point[c]));
            if (i < above[c].size()) scans.push_back(ac(c, first + 1, above[c][i], 0, point[c]));
        }
        if (scans.empty()) break;
        second_trials.push_back(with_dc(scans));
    }
    measure(second_trials, write, costs);
    trials += static_cast<int>(second_trials.size());
    for (int c = 0; c < n; ++c) {
        if (bands[c].size() != 3) continue;
        // The two sides are independent: each keeps its best second cut, if any.
        const int first = bands[c][1];
        std::vector<int> edges = {0};
        std::uint64_t low = costs.of(ac(c, 1, first, 0, point[c]));
        int low_cut = -1;
        for (int k : below[c]) {
            const std::uint64_t cost = plus(costs.of(ac(c, 1, k, 0, point[c])),
                                            costs.of(ac(c, k + 1, first, 0, point[c])));
            if (cost < low) {
                low = cost;
                low_cut = k;
            }
        }
        std::uint64_t high = costs.of(ac(c, first + 1, 63, 0, point[c]));
        int high_cut = -1;
        for (int k : above[c]) {
            const std::uint64_t cost = plus(costs.of(ac(c, first + 1, k, 0, point[c])),
                                            costs.of(ac(c, k + 1, 63, 0, point[c])));
            if (cost < high) {
                high = cost;
                high_cut = k;
            }
        }
        if (low_cut > 0) edges.push_back(low_cut);
        edges.push_back(first);
        if (high_cut > 0) edges.push_back(high_cut);
        edges.push_back(63);
        bands[c] = edges;
    }

    std::size_t best_plan = 0;
    std::uint64_t best_dc = unknown;
    for (std::size_t p = 0; p < plans.size(); ++p) {
        Script scans;
        plans[p].first_scans(scans);
        plans[p].refinement_scans(scans);
        const std::uint64_t cost = costs.of(scans);
        if (cost < best_dc) {
            best_dc = cost;
            best_plan = p;
        }
    }

    // The script: DC, the first pass of every band, then the refinements from
    // the highest bit down, each component's passes in frame order.
    SearchResult result;
    Script& script = result.script;
    plans[best_plan].first_scans(script);
    for (int c = 0; c < n; ++c)
        for (std::size_t i = 0; i + 1 < bands[c].size(); ++i)
            script.push_back(ac(c, bands[c][i] + 1, bands[c][i + 1], 0, point[c]));
    plans[best_plan].refinement_scans(script);
    for (int bit = 3; bit >= 1; --bit)
        for (int c = 0; c < n; ++c)
            if (point[c] >= bit) script.push_back(ac(c, 1, 63, bit, bit - 1));
    auto file = write(script);
    ++trials;
    if (!file) return std::unexpected(file.error());
    result.jpeg = std::move(*file);
    result.trials = trials;
    return result;
}

} // namespace crunchwell::jpeg_scans
