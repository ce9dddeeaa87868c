/*
 * Turns an RGBA raster into PNG scanlines and then into filtered rows for the compressor. pack
 * lays out the samples pass by pass in the target's colour type and depth, without filter bytes.
 * filter_rows adds these, using one fixed filter, the input's own filters, or the best-scoring of
 * five for each group of rows. Both of its overloads rest on filter_range; the one that returns a
 * buffer splits large images into bands that run in parallel, sharing the scanlines for reading
 * and writing to separate parts of the output.
 */
#include "encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/parallel_for.h>

namespace crunchwell::pngopt {

std::uint64_t Scanlines::filtered_size() const {
    std::uint64_t n = 0;
    // The added 1 is each row's filter byte; empty passes have count 0 and add nothing.
    for (const Rows& r : passes) n += std::uint64_t{r.count} * (r.length + 1);
    return n;
}

namespace {

// Writes one pixel's samples at bit position of a packed row.
class RowWriter {
  public:
    RowWriter(std::uint8_t* row, unsigned depth) : row_(row), depth_(depth) {}
    // The first sample takes the highest bits, as PNG requires. At depth 2 the samples 1, 2, 3, 0
    // use shifts 6, 4, 2, 0 and give 0x6C.
    void put(std::uint16_t v) {
        if (depth_ == 16) {
            row_[pos_++] = static_cast<std::uint8_t>(v >> 8);
            row_[pos_++] = static_cast<std::uint8_t>(v);
        } else if (depth_ == 8) {
            row_[pos_++] = static_cast<std::uint8_t>(v);
        } else {
            const unsigned shift = 8 - depth_ - bit_;
            // OR can only set bits, so the row must start zeroed, and v must fit in depth_ bits or
            // it would spill into the sample before it.
            row_[pos_] = static_cast<std::uint8_t>(row_[pos_] | (v << shift));
            bit_ += depth_;
            if (bit_ == 8) bit_ = 0, ++pos_;
        }
    }

  private:
    std::uint8_t* row_;
    unsigned depth_;
    std::size_t pos_ = 0;
    unsigned bit_ = 0;
};

} // namespace

Scanlines pack(const Raster& raster, const Target& t, bool interlaced,
               const std::vector<std::uint8_t>& ids) {
    Header h;
    h.width = raster.width;
    h.height = raster.height;
    h.colour_type = t.colour_type;
    h.depth = t.depth;
    h.interlaced = interlaced;
    Scanlines out;
    // Filters look back by whole bytes: 1-bit grey gives 1 / 8 = 0, raised to 1, while 16-bit RGBA
    // gives 8.
    out.bpp = std::max(1u, channels_of(t.colour_type) * t.depth / 8);
    const auto sizes = pass_sizes(h);
    std::size_t total = 0;
    for (const PassSize& p : sizes) {
        Scanlines::Rows r;
        // A pass without pixels stays in the list with count 0, so that one index fits passes,
        // sizes and adam7 alike.
        if (p.width != 0) {
            r.count = p.height;
            r.length = row_bytes(p.width, t.colour_type, t.depth);
            r.offset = total;
            total += r.length * r.count;
        }
        out.passes.push_back(r);
    }
    // RowWriter depends on this zero fill, which also leaves the unused bits at row ends at 0.
    out.data.assign(total, 0);
    out.source_filters = raster.source_filters;
    // Reverses the widening to 8 bits in decode_raster: at depth 2 the divisor is 255 / 3 = 85, so
    // grey 170 becomes 2. The target's depth must be able to hold the greys that occur, or the
    // division rounds them down.
    const unsigned grey_div = t.depth < 8 ? 255 / ((1u << t.depth) - 1) : 1;
    const bool with_alpha = t.colour_type == GreyAlpha || t.colour_type == Rgba;
    // These hold colours as written, after any transparent pixel was filled, because Left and Up
    // have to repeat what the filters will see.
    std::vector<std::array<std::uint16_t, 3>> above, current;
    for (std::size_t pi = 0; pi < sizes.size(); ++pi) {
        const Scanlines::Rows& rows = out.passes[pi];
        if (rows.count == 0) continue;
        // A plain image counts as one pass that starts at 0 and steps by 1, so both layouts share
        // the loop below.
        const Pass geo = interlaced ? adam7[pi] : Pass{0, 0, 1, 1};
        // Each pass is filtered on its own, so its first row has black above it, matching the
        // zeros that the filters assume there.
        above.assign(sizes[pi].width, {0, 0, 0});
        current.assign(sizes[pi].width, {0, 0, 0});
        for (std::uint32_t y = 0; y < rows.count; ++y) {
            RowWriter w(out.data.data() + rows.offset + rows.length * y, t.depth);
            // Widened to 64 bits before multiplying, so the pixel index does not wrap at 32 bits.
            const std::uint64_t sy = std::uint64_t{geo.y0} + std::uint64_t{y} * geo.dy;
            for (std::uint32_t x = 0; x < sizes[pi].width; ++x) {
                const std::uint64_t sx = std::uint64_t{geo.x0} + std::uint64_t{x} * geo.dx;
                const std::uint64_t at = sy * raster.width + sx;
                std::uint16_t s[4];
                if (raster.wide) {
                    std::memcpy(s, raster.px16.data() + at * 4, sizeof s);
                } else {
                    const std::uint8_t* p = raster.px8.data() + at * 4;
                    s[0] = p[0], s[1] = p[1], s[2] = p[2], s[3] = p[3];
                }
                // Colour under zero alpha is invisible, so it can be replaced by values that
                // compress better. Targets with a key are handled where the samples are written.
                if (with_alpha && s[3] == 0) {
                    switch (t.fill) {
                    case AlphaFill::Keep:
                        break;
                    case AlphaFill::Zero:
                        s[0] = s[1] = s[2] = 0;
                        break;
                    case AlphaFill::Left: {
                        // The first pixel of a row has no left neighbour, so it takes the first
                        // colour of the row above.
                        const auto& c = x > 0 ? current[x - 1] : above[0];
                        s[0] = c[0], s[1] = c[1], s[2] = c[2];
                        break;
                    }
                    case AlphaFill::Up:
                        s[0] = above[x][0], s[1] = above[x][1], s[2] = above[x][2];
                        break;
                    }
                }
                current[x] = {s[0], s[1], s[2]};
                switch (t.colour_type) {
                case Indexed:
                    // ids is indexed by position in the full raster, not in the pass, so it needs
                    // an entry for every pixel.
                    w.put(t.index_of_id[ids[at]]);
                    break;
                case Grey:
                    // The key must already be in the target's depth, as it is written without the
                    // division by grey_div.
                    w.put(t.key && s[3] == 0 ? (*t.key)[0]
                                             : static_cast<std::uint16_t>(s[0] / grey_div));
                    break;
                case GreyAlpha:
                    w.put(s[0]);
                    w.put(s[3]);
                    break;
                case Rgb:
                    if (t.key && s[3] == 0) {
                        w.put((*t.key)[0]), w.put((*t.key)[1]), w.put((*t.key)[2]);
                    } else {
                        w.put(s[0]), w.put(s[1]), w.put(s[2]);
                    }
                    break;
                default:
                    w.put(s[0]), w.put(s[1]), w.put(s[2]), w.put(s[3]);
                }
            }
            // The row just written becomes the one above. The other buffer needs no clearing,
            // since Left reads only entries already set in the current row.
            std::swap(above, current);
        }
    }
    return out;
}

namespace {

// Picks whichever of left, above and upper left is closest to a + b - c, with ties going in that
// order, as decoders expect. For a = 10, b = 20, c = 12, p is 18, the distances are 8, 2 and 6,
// and b wins.
std::uint8_t paeth_predict(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// prev is null for the first row of a pass.
void filter_one(unsigned f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                unsigned bpp, std::uint8_t* out) {
    // Differences wrap modulo 256, and unfilter reverses them by wrapping addition. Neighbours
    // outside the pass count as 0. Predictions use the unfiltered bytes, so out must not overlap
    // cur or prev.
    switch (f) {
    case 0:
        std::memcpy(out, cur, n);
        break;
    case 1:
        for (std::size_t i = 0; i < n; ++i) out[i] = cur[i] - (i >= bpp ? cur[i - bpp] : 0);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i) out[i] = cur[i] - (prev ? prev[i] : 0);
        break;
    case 3:
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned a = i >= bpp ? cur[i - bpp] : 0;
            const unsigned b = prev ? prev[i] : 0;
            // The sum is held in unsigned, so 255 + 255 does not wrap before it is halved.
            out[i] = static_cast<std::uint8_t>(cur[i] - ((a + b) >> 1));
        }
        break;
    default:
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0;
            const int b = prev ? prev[i] : 0;
            const int c = prev && i >= bpp ? prev[i - bpp] : 0;
            out[i] = static_cast<std::uint8_t>(cur[i] - paeth_predict(a, b, c));
        }
    }
}

// Bytes are read as signed, so 255 counts as 1 and 128 as 128: small differences in either
// direction score low.
std::uint64_t sum_of_abs(const std::uint8_t* p, std::size_t n) {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<unsigned>(std::abs(static_cast<std::int8_t>(p[i])));
    return s;
}

// Sums -c * log2(c) over the byte counts. The term n * log2(n) is left out because it is equal for
// trials of the same length, so scores are zero or negative but rank the same. Four equal bytes
// give -8, four different ones 0.
double entropy_of(const std::uint8_t* p, std::size_t n) {
    std::array<std::uint32_t, 256> hist{};
    for (std::size_t i = 0; i < n; ++i) ++hist[p[i]];
    double e = 0;
    for (std::uint32_t c : hist)
        if (c) e -= c * std::log2(static_cast<double>(c));
    return e;
}

// Scores byte pairs without clearing its 65536-entry tables on each call: an entry is valid only
// if its stamp equals the current generation. Both methods advance the same generation, so one
// object must not serve two threads; each filter_range call has its own.
class BigramCounter {
  public:
    BigramCounter() : stamp_(65536, 0), count_(65536, 0) {}
    // Counts different adjacent pairs: the bytes 1 2 1 2 hold (1,2), (2,1), (1,2), so the result
    // is 2. Fewer than two bytes give 0.
    std::uint32_t count(const std::uint8_t* p, std::size_t n) {
        // When the generation wraps to 0, old stamps could look current, so they are cleared and
        // numbering restarts at 1, with 0 left for untouched entries.
        if (++generation_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            generation_ = 1;
        }
        std::uint32_t distinct = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const unsigned k = (unsigned{p[i - 1]} << 8) | p[i];
            if (stamp_[k] != generation_) stamp_[k] = generation_, ++distinct;
        }
        return distinct;
    }

    // Like entropy_of, over pairs of bytes.
    double entropy(const std::uint8_t* p, std::size_t n) {
        if (++generation_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            generation_ = 1;
        }
        // Listing the pairs seen lets the sum below visit those alone instead of all 65536
        // counters.
        used_.clear();
        for (std::size_t i = 1; i < n; ++i) {
            const unsigned k = (unsigned{p[i - 1]} << 8) | p[i];
            if (stamp_[k] != generation_)
                stamp_[k] = generation_, count_[k] = 0, used_.push_back(k);
            ++count_[k];
        }
        double e = 0;
        for (unsigned k : used_) e -= count_[k] * std::log2(static_cast<double>(count_[k]));
        return e;
    }

  private:
    std::vector<std::uint32_t> stamp_;
    std::vector<std::uint32_t> count_;
    std::vector<unsigned> used_;
    std::uint32_t generation_ = 0;
};

} // namespace

std::uint32_t rows_per_choice(std::size_t length, std::uint32_t count) {
    // Rows far shorter than their number (a 1-pixel-wide strip) would make a
    // choice per few bytes, at a cost per row: such rows are judged in groups
    // about as long as a square image of the same size would have.
    if (count / 64 <= length) return 1;
    // With length 3 and count 30000, 468 exceeds 3 and the side is sqrt(10000) = 100, so 100 rows
    // of 300 bytes in total share a choice. length must not be 0 here.
    const double side = std::sqrt(static_cast<double>(count) / static_cast<double>(length));
    return static_cast<std::uint32_t>(std::max(1.0, std::floor(side)));
}

namespace {

// Filters the rows numbered [from, to) in file order, across passes. A range
// may start only where a choice starts (always, when every choice is one row);
// brute force needs every row before, so it takes the whole image.
void filter_range(const Scanlines& lines, Strategy strategy, const RowSink& sink, std::size_t from,
                  std::size_t to) {
    std::size_t widest = 0;
    std::uint32_t group_most = 1;
    for (const auto& r : lines.passes) {
        widest = std::max(widest, r.length);
        if (r.count) group_most = std::max(group_most, rows_per_choice(r.length, r.count));
    }
    std::array<Bytes, 5> trial;
    Bytes row_out(widest + 1);
    // None to Paeth have the values 0 to 4, which are also PNG's filter types, so the enum value
    // serves directly as the filter byte. Reordering Strategy would break this.
    const bool fixed = strategy <= Strategy::Paeth || strategy == Strategy::Source;
    // The two maxima may come from different passes; their product still covers the largest group
    // of each pass.
    if (!fixed)
        for (Bytes& b : trial) b.resize(widest * group_most);
    BigramCounter bigrams;
    // Brute force judges each row by how well it deflates after the rows before it.
    std::optional<Deflater> brute;
    Bytes window;
    if (strategy == Strategy::Brute) brute.emplace(3);
    constexpr std::size_t brute_context = 16384;

    // Counts rows across passes, the numbering that from, to and source_filters use.
    std::size_t rows_done = 0;
    for (const auto& r : lines.passes) {
        const std::uint8_t* prev = nullptr;
        const std::size_t n = r.length;
        auto row_at = [&](std::uint32_t y) { return lines.data.data() + r.offset + r.length * y; };
        if (fixed) {
            for (std::uint32_t y = 0; y < r.count; ++y) {
                const std::uint8_t* cur = row_at(y);
                if (rows_done >= to) return;
                if (rows_done < from) {
                    ++rows_done;
                    // A skipped row still matters as the row above the first one this range
                    // filters.
                    prev = cur;
                    continue;
                }
                unsigned chosen = static_cast<unsigned>(strategy);
                if (strategy == Strategy::Source) {
                    // Rows beyond the recorded ones, possible when the output has more rows than
                    // the input, get filter 0.
                    chosen = rows_done < lines.source_filters.size()
                                 ? lines.source_filters[rows_done] % 5
                                 : 0;
                }
                ++rows_done;
                row_out[0] = static_cast<std::uint8_t>(chosen);
                filter_one(chosen, cur, prev, n, lines.bpp, row_out.data() + 1);
                sink(row_out.data(), n + 1);
                prev = cur;
            }
            continue;
        }
        const std::uint32_t group = r.count ? rows_per_choice(n, r.count) : 1;
        for (std::uint32_t y0 = 0; y0 < r.count; y0 += group) {
            const std::uint32_t rows = std::min(group, r.count - y0);
            if (rows_done >= to) return;
            // Groups are skipped whole, which is why a range has to start where a group does.
            if (rows_done < from) {
                rows_done += rows;
                prev = row_at(y0 + rows - 1);
                continue;
            }
            const std::size_t span = n * rows;
            for (unsigned f = 0; f < 5; ++f) {
                // Every trial starts from the same unfiltered row above, so its bytes do not
                // depend on the filters chosen for earlier groups.
                const std::uint8_t* above = prev;
                for (std::uint32_t k = 0; k < rows; ++k) {
                    const std::uint8_t* cur = row_at(y0 + k);
                    filter_one(f, cur, above, n, lines.bpp, trial[f].data() + n * k);
                    above = cur;
                }
            }
            unsigned chosen = 0;
            double best = 0;
            for (unsigned f = 0; f < 5; ++f) {
                double score = 0;
                switch (strategy) {
                case Strategy::MinSum:
                    score = static_cast<double>(sum_of_abs(trial[f].data(), span));
                    break;
                case Strategy::Entropy:
                    score = entropy_of(trial[f].data(), span);
                    break;
                case Strategy::Bigrams:
                    score = bigrams.count(trial[f].data(), span);
                    break;
                case Strategy::BigramEntropy:
                    score = bigrams.entropy(trial[f].data(), span);
                    break;
                default: {
                    // The candidate rows are appended, measured together with the context, and cut
                    // off again, so all five filters are judged after the same bytes and their
                    // total sizes compare directly.
                    const std::size_t keep = window.size();
                    for (std::uint32_t k = 0; k < rows; ++k) {
                        window.push_back(static_cast<std::uint8_t>(f));
                        window.insert(window.end(), trial[f].begin() + n * k,
                                      trial[f].begin() + n * (k + 1));
                    }
                    score = static_cast<double>(brute->deflate_size(window));
                    window.resize(keep);
                }
                }
                // Filter 0 sets the first best, since entropy scores can be negative and no fixed
                // start value would suit. The strict comparison gives ties to the lower filter
                // number.
                if (f == 0 || score < best) best = score, chosen = f;
            }
            for (std::uint32_t k = 0; k < rows; ++k) {
                row_out[0] = static_cast<std::uint8_t>(chosen);
                std::memcpy(row_out.data() + 1, trial[chosen].data() + n * k, n);
                sink(row_out.data(), n + 1);
                if (brute) window.insert(window.end(), row_out.begin(), row_out.begin() + n + 1);
            }
            // Without this cut each trial would compress all the rows so far again, and the cost
            // would grow with the square of the image size.
            if (brute && window.size() > brute_context)
                window.erase(window.begin(), window.end() - brute_context);
            rows_done += rows;
            prev = row_at(y0 + rows - 1);
        }
    }
}

} // namespace

void filter_rows(const Scanlines& lines, Strategy strategy, const RowSink& sink) {
    filter_range(lines, strategy, sink, 0, SIZE_MAX);
}

Bytes filter_rows(const Scanlines& lines, Strategy strategy) {
    const std::uint64_t size = lines.filtered_size();
    std::size_t rows = 0;
    bool one_row_choices = true;
    for (const auto& r : lines.passes) {
        rows += r.count;
        if (r.count && rows_per_choice(r.length, r.count) != 1) one_row_choices = false;
    }
    // A large image is filtered in bands of rows side by side: each row's
    // choice depends only on it and the row above, so the bytes are the same.
    constexpr std::uint64_t band_bytes = std::uint64_t{1} << 20;
    // Brute force depends on all earlier rows, and a band edge could split a group of rows, so
    // both run as one range, as do images under 4 MiB of filtered data.
    if (strategy == Strategy::Brute || !one_row_choices || size < 4 * band_bytes) {
        Bytes out;
        out.reserve(size);
        filter_rows(lines, strategy, [&](const std::uint8_t* row, std::size_t n) {
            out.insert(out.end(), row, row + n);
        });
        return out;
    }
    // Where each row starts in the output, in file order.
    std::vector<std::size_t> starts;
    starts.reserve(rows + 1);
    std::size_t at = 0;
    for (const auto& r : lines.passes)
        for (std::uint32_t y = 0; y < r.count; ++y, at += r.length + 1) starts.push_back(at);
    starts.push_back(at);
    // Aims at about 1 MiB per band: 4000 rows making up 8 MiB give 500 rows per band, hence 8
    // bands.
    const std::size_t band_rows =
        std::max<std::size_t>(1, static_cast<std::size_t>(band_bytes * rows / size));
    Bytes out(size);
    tbb::parallel_for(std::size_t{0}, (rows + band_rows - 1) / band_rows, [&](std::size_t band) {
        const std::size_t from = band * band_rows;
        const std::size_t to = std::min(rows, from + band_rows);
        // Row lengths differ between interlace passes, so a band's start comes from the table and
        // not from a multiplication. Bands cover separate rows, so their writes never overlap.
        std::uint8_t* cursor = out.data() + starts[from];
        filter_range(
            lines, strategy,
            [&](const std::uint8_t* row, std::size_t n) {
                std::memcpy(cursor, row, n);
                cursor += n;
            },
            from, to);
    });
    return out;
}

} // namespace crunchwell::pngopt
