/*
 * Reads the first image of a TIFF held in memory and writes single-image TIFFs back to memory,
 * with libtiff doing the codec work through callbacks over a byte buffer. A decode opens a
 * Session, lets plan_native choose between the native reader, which keeps the sample depth, and
 * libtiff's 8-bit RGBA reader, checks the sizes against the limits, and only then reads pixels.
 * Warnings and errors gather in the session's Diagnostics, and a decode that produced pixels is
 * still refused if they hold damage or an error. tiff_decode_rgba adds 8-bit conversion, straight
 * alpha and upright orientation on top. Encoding runs in the order libtiff needs: tags, strips,
 * directory, close, and the result is complete only after the close.
 */
#include "tiff.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <tiffio.h>

#include "../metadata.h"

namespace crunchwell {
namespace {

// Messages libtiff reports while one file is open; the first error is the
// one worth showing, later ones are usually consequences of it.
struct Diagnostics {
    // Empty means that nothing has been reported; record_error fills it once and Session::failure
    // prefers it to the caller's own wording.
    std::string error;
    // The first warning that says the pixels read are not wholly the file's:
    // libtiff then goes on with a guess (a clipped run, an estimated strip size).
    std::string damage;
    // Set by decode_first_image once the tags are read and just before pixel reading starts; from
    // then on record_warning stops filtering by tag name.
    bool reading_pixels = false;
};

// Keeps the first message as "module: text", cut to 511 characters by the buffer. Returning 1
// tells libtiff that the message is dealt with, so it does not go on to the process-wide handler.
int record_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* diag = static_cast<Diagnostics*>(user);
    if (diag && diag->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        diag->error = (module && *module) ? std::string(module) + ": " + text : text;
    }
    return 1;
}

// Looks for the tag names inside the formatted warning, because libtiff hands over only text and
// no code that says which tag is meant.
bool names_data_layout(std::string_view text) {
    for (std::string_view tag :
         {"StripByteCounts", "StripOffsets", "TileByteCounts", "TileOffsets"})
        if (text.find(tag) != std::string_view::npos) return true;
    return false;
}

// While the image data is read, every warning is about that data; while the
// directory is read, only those about where the data lies are (an unknown
// private tag is not damage).
int record_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* diag = static_cast<Diagnostics*>(user);
    // The first damage message is kept, as with errors; one is enough to make decode_first_image
    // refuse the image.
    if (!diag || !diag->damage.empty()) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // An unknown-tag warning met while the directory is read ends here, while one that names
    // StripByteCounts is kept, since the strip sizes may then be estimates.
    if (!diag->reading_pixels && !names_data_layout(text)) return 1;
    diag->damage = (module && *module) ? std::string(module) + ": " + text : text;
    return 1;
}

// libtiff reports a few early failures through its process-wide handlers;
// silence those once so nothing reaches the console.
void silence_global_handlers() {
    // The handlers belong to the whole process, so call_once keeps sessions opened on several
    // threads from setting them at the same time. Other users of libtiff in the process lose their
    // global handlers too.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

// Classic TIFF addresses at most 4 GiB.
constexpr std::uint64_t max_file_bytes = std::uint64_t{1} << 32;

// The file libtiff sees through the callbacks below. With output set, size and data come from that
// growing buffer; otherwise they come from input. Neither buffer is owned, so both must outlive
// the open handle.
struct MemoryFile {
    ByteView input;
    Bytes* output = nullptr;
    std::uint64_t pos = 0;

    std::uint64_t size() const { return output ? output->size() : input.size(); }
    const std::uint8_t* data() const { return output ? output->data() : input.data(); }
};

// Returns fewer bytes than asked near the end of the buffer and 0 at or past it, which libtiff
// takes as a short read. With 100 bytes, pos 90 and length 20, it copies 10 and leaves pos at 100.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t length) {
    auto* file = static_cast<MemoryFile*>(handle);
    const std::uint64_t size = file->size();
    if (length <= 0 || file->pos >= size) return 0;
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), size - file->pos);
    std::memcpy(buffer, file->data() + file->pos, count);
    file->pos += count;
    return static_cast<tmsize_t>(count);
}

// Overwrites inside the buffer and grows it when the write ends past its end. Both are needed,
// because libtiff goes back to patch offsets it has already written. A session opened for reading
// has no output and gets -1.
tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t length) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (!file->output || length < 0) return -1;
    const std::uint64_t end = file->pos + static_cast<std::uint64_t>(length);
    // Checked before the resize, so a file too large for 32-bit offsets fails as a write error
    // instead of growing the buffer further.
    if (end > max_file_bytes) return -1;
    if (end > file->output->size()) file->output->resize(end);
    if (length > 0) std::memcpy(file->output->data() + file->pos, buffer, length);
    file->pos = end;
    return length;
}

// Moves pos without touching the buffer. A position past the end is allowed: a read there gives 0
// bytes, and a write there first grows the output to reach it.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->pos;
    else if (whence == SEEK_END)
        base = file->size();
    // Relative offsets arrive as two's complement; unsigned wrap gives the sum.
    const std::uint64_t target = base + offset;
    // This also catches a seek to before the start. From base 100 an offset of -20 wraps to 80,
    // but -120 wraps to a value near 2^64 and is refused with pos unchanged.
    if (target > max_file_bytes) return static_cast<toff_t>(-1);
    file->pos = target;
    return target;
}

// Nothing to release: the buffer belongs to whoever filled in the MemoryFile.
int memory_close(thandle_t) {
    return 0;
}
toff_t memory_size(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->size();
}
// Returning 0 says that the file cannot be mapped, so libtiff fetches data through memory_read,
// and memory_unmap has nothing to undo.
int memory_map(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void memory_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// An open TIFF over a memory buffer; the handle closes before the buffer and
// the diagnostics it refers to go away.
struct Session {
    // Holds a reference to the limits, not a copy, so the object passed in must outlive the
    // session.
    explicit Session(const Limits& limits = default_limits) : limits(limits) {}

    // No single allocation of libtiff's, nor any buffer of ours, passes
    // limits.decoded_bytes.
    const Limits& limits;
    // libtiff is given the addresses of diag and file, so a session must stay where it is once
    // open has been called. Members are destroyed in reverse order: tif has to stay declared last,
    // because closing it can still call the callbacks and the message handlers.
    Diagnostics diag;
    MemoryFile file;
    std::unique_ptr<TIFF, TiffCloser> tif;

    // Mode is a libtiff mode string: "rm" reads without memory mapping, "wl" writes little-endian.
    // The buffer in file must be set before the call, since opening for reading parses the header
    // and first directory at once. On false, diag.error holds a message.
    bool open(const char* mode) {
        silence_global_handlers();
        // The options are needed only during the open call; libtiff copies the settings into the
        // handle, so they can be freed when this function returns.
        std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
        if (!options) {
            diag.error = "out of memory";
            return false;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), record_error, &diag);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), record_warning, &diag);
        // Makes libtiff refuse a single huge allocation of its own, such as one driven by a false
        // count in a tag, which the size checks in the readers cannot see.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                            static_cast<tmsize_t>(limits.decoded_bytes));
        tif.reset(TIFFClientOpenExt("memory", mode, &file, memory_read, memory_write, memory_seek,
                                    memory_close, memory_size, memory_map, memory_unmap,
                                    options.get()));
        if (!tif && diag.error.empty()) diag.error = "not a readable TIFF";
        return tif != nullptr;
    }

    // libtiff's own message says more than ours, so the fallback shows only when libtiff failed
    // without reporting anything.
    std::string failure(std::string_view fallback) const {
        return diag.error.empty() ? std::string(fallback) : diag.error;
    }
};

std::uint16_t channels_of(TiffLayout layout) {
    switch (layout) {
    case TiffLayout::Gray:
        return 1;
    case TiffLayout::GrayAlpha:
        return 2;
    case TiffLayout::Rgb:
        return 3;
    case TiffLayout::Rgba:
        return 4;
    }
    return 1;
}

// What the native reader will produce; anything else goes through libtiff's
// RGBA reader.
struct NativePlan {
    // What the caller gets, in contrast to samples and bits, which describe the file. An RGBX file
    // has layout Rgb, samples 4 and kept 3.
    TiffLayout layout = TiffLayout::Gray;
    std::uint16_t samples = 1; // per pixel in the file
    std::uint16_t bits = 8;    // per sample in the file
    bool floating = false;
    bool palette = false;
    bool min_is_white = false;
    bool separate = false;
    bool associated = false;
    // Samples per pixel kept; the file's extra samples past them are padding
    // (declared unspecified) and are dropped.
    std::uint16_t kept = 1;
};

// Reads the tags of the current directory and returns nullopt for any combination the native
// reader does not take, which sends the image to decode_through_rgba. Apart from the JPEG colour
// mode it leaves the handle as it was.
std::optional<NativePlan> plan_native(TIFF* tif) {
    std::uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = 0, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // Read without a default: lacking this tag, the samples have no known meaning, so the native
    // reader declines.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);

    NativePlan plan;
    plan.samples = samples;
    plan.kept = samples;
    plan.bits = bits;
    plan.separate = planar == PLANARCONFIG_SEPARATE;
    // Only the first extra sample is looked at, as the layouts below have room for one channel
    // beyond grey or RGB.
    plan.associated = extra_count > 0 && extra_types && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
    // Only an extra sample declared as alpha is alpha; one declared
    // unspecified (RGBX, grey with a filler byte) carries nothing to show.
    const bool padded = extra_count > 0 && extra_types && extra_types[0] == EXTRASAMPLE_UNSPECIFIED;

    // Must be settled before any pixel is read, because the colour mode changes what the codec
    // delivers. Afterwards the data is three 8-bit samples per pixel, so samples, bits and kept
    // already fit.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && samples == 3 &&
        bits == 8 && !plan.separate) {
        // The JPEG codec converts to RGB itself when asked.
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
        plan.layout = TiffLayout::Rgb;
        return plan;
    }

    // Integer samples of 8 or 16 bits and 32-bit floats are kept as they are. Signed integers and
    // other depths match neither test; apart from the packed grey and palette cases below, they
    // yield no plan.
    const bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    plan.floating = format == SAMPLEFORMAT_IEEEFP && bits == 32;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        plan.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
        // Packed grey is taken only with a single unsigned sample per pixel. plan.bits keeps the
        // file's depth, because read_raw sizes rows by it; decode_native widens the result to 8
        // bits.
        if (samples == 1 && format == SAMPLEFORMAT_UINT && (bits == 1 || bits == 2 || bits == 4)) {
            plan.layout = TiffLayout::Gray;
            return plan;
        }
        if ((samples != 1 && samples != 2) || !(integer || plan.floating)) return std::nullopt;
        // A padded two-sample grey image becomes Gray with kept 1 while samples stays 2, so the
        // filler is still read and later removed by decode_native.
        plan.layout = samples == 1 || padded ? TiffLayout::Gray : TiffLayout::GrayAlpha;
        plan.kept = channels_of(plan.layout);
        return plan;
    case PHOTOMETRIC_RGB:
        if ((samples != 3 && samples != 4) || !(integer || plan.floating)) return std::nullopt;
        plan.layout = samples == 3 || padded ? TiffLayout::Rgb : TiffLayout::Rgba;
        plan.kept = channels_of(plan.layout);
        return plan;
    case PHOTOMETRIC_PALETTE:
        if (samples != 1 || format != SAMPLEFORMAT_UINT ||
            (bits != 1 && bits != 2 && bits != 4 && bits != 8))
            return std::nullopt;
        // The indices become RGB through the colour map, so the layout is Rgb although samples
        // stays 1.
        plan.palette = true;
        plan.layout = TiffLayout::Rgb;
        return plan;
    default:
        return std::nullopt;
    }
}

// Reads every strip or tile into planes of rows of row_bytes each.
std::expected<Bytes, std::string> read_raw(Session& session, const NativePlan& plan,
                                           std::uint32_t width, std::uint32_t height) {
    TIFF* tif = session.tif.get();
    // With separate planes each plane holds one sample per pixel and planes follow each other in
    // the result; otherwise there is one plane of interleaved pixels.
    const std::uint32_t planes = plan.separate ? plan.samples : 1;
    const std::uint64_t plane_samples = plan.separate ? 1 : plan.samples;
    // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
    const std::uint64_t row_bytes = (std::uint64_t{width} * plane_samples * plan.bits + 7) / 8;
    const std::uint64_t total = row_bytes * height * planes;
    // The caller has bounded the decoded image, but the raw data can be larger: an 8-bit RGBX file
    // needs 4 bytes a pixel here and only 3 after the padding is dropped.
    if (total > session.limits.decoded_bytes)
        return std::unexpected("image exceeds the " +
                               exact_size_text(session.limits.decoded_bytes) + " decoding limit");
    // The row offsets below are computed from row_bytes, so libtiff must pack a row in exactly
    // that many bytes; a layout it sizes differently would land in the wrong places.
    if (!plan.separate && TIFFScanlineSize64(tif) != row_bytes)
        return std::unexpected("unexpected scanline size");
    // The whole file, expanded as far as its compression can, must be able to
    // hold the samples; otherwise it is cut short and the buffer is not taken.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    std::uint64_t expansion = 0;
    switch (compression) {
    case COMPRESSION_NONE:
        expansion = 1;
        break;
    case COMPRESSION_PACKBITS:
        expansion = 64; // 2 bytes repeat one byte at most 128 times
        break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        expansion = 1032;
        break;
    case COMPRESSION_LZW:
        expansion = 3641; // a 9-bit code stands for at most 4096 bytes
        break;
    default:
        break; // no useful bound
    }
    // The 4096 bytes are slack for small files. An uncompressed 1000x1000 RGB image of 8 bits
    // needs 3,000,000 bytes, so a file below 2,995,904 bytes is refused before the buffer is
    // allocated.
    if (expansion != 0 && total > session.file.size() * expansion + 4096)
        return std::unexpected("image data is truncated");
    Bytes raw(total);

    if (!TIFFIsTiled(tif)) {
        std::uint32_t rows_per_strip = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        // A missing, zero or oversized value means one strip for the whole plane. Clamping to
        // height also keeps the strip count below correct.
        if (rows_per_strip == 0 || rows_per_strip > height) rows_per_strip = height;
        // Rounds up without adding to height, which could overflow. With 100 rows and 32 per strip
        // it is 99 / 32 + 1 = 4, the last strip holding 4 rows. Height must not be 0, which
        // decode_first_image has ruled out.
        const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
        if (TIFFNumberOfStrips(tif) < std::uint64_t{strips_per_plane} * planes)
            return std::unexpected("fewer strips than the image needs");
        for (std::uint32_t plane = 0; plane < planes; ++plane) {
            for (std::uint32_t s = 0; s < strips_per_plane; ++s) {
                const std::uint32_t row = s * rows_per_strip;
                const std::uint32_t rows = std::min(rows_per_strip, height - row);
                const std::uint64_t want = row_bytes * rows;
                // Strips are numbered plane after plane in the file and stored in the same order
                // here, so plane p starts at row p * height of the buffer.
                std::uint8_t* dst = raw.data() + (std::uint64_t{plane} * height + row) * row_bytes;
                const tmsize_t got = TIFFReadEncodedStrip(tif, plane * strips_per_plane + s, dst,
                                                          static_cast<tmsize_t>(want));
                // A short strip counts as a failure too, otherwise the rest of its rows would pass
                // for image data.
                if (got < 0 || static_cast<std::uint64_t>(got) != want)
                    return std::unexpected(
                        session.failure("strip " + std::to_string(s) + " is truncated or damaged"));
            }
        }
        return raw;
    }

    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    const std::uint64_t tile_size = TIFFTileSize64(tif);
    const std::uint64_t tile_row_bytes = TIFFTileRowSize64(tif);
    // The last test makes sure that every row copied out of a tile lies inside the tile buffer.
    if (tile_width == 0 || tile_height == 0 || tile_size == 0 ||
        tile_size > session.limits.decoded_bytes || tile_row_bytes * tile_height > tile_size)
        return std::unexpected("invalid tile layout");
    // The copy below works on whole bytes, so each tile has to start on a byte boundary of the
    // image row.
    if ((std::uint64_t{tile_width} * plane_samples * plan.bits) % 8 != 0)
        return std::unexpected("tile width not a whole number of bytes");
    Bytes tile(tile_size);
    for (std::uint32_t plane = 0; plane < planes; ++plane) {
        for (std::uint32_t y = 0; y < height; y += tile_height) {
            for (std::uint32_t x = 0; x < width; x += tile_width) {
                const std::uint32_t index = TIFFComputeTile(tif, x, y, 0, plane);
                const tmsize_t got =
                    TIFFReadEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile_size));
                if (got < 0 || static_cast<std::uint64_t>(got) != tile_size)
                    return std::unexpected(session.failure("tile " + std::to_string(index) +
                                                           " is truncated or damaged"));
                // Edge tiles are stored at full size and reach past the image. With width 100 and
                // 64-pixel tiles, the tile at x = 64 gives only 36 columns; copying all 64 would
                // run into the next row.
                const std::uint32_t cols = std::min(tile_width, width - x);
                const std::uint32_t rows = std::min(tile_height, height - y);
                const std::uint64_t start = std::uint64_t{x} * plane_samples * plan.bits / 8;
                const std::uint64_t length =
                    (std::uint64_t{cols} * plane_samples * plan.bits + 7) / 8;
                for (std::uint32_t r = 0; r < rows; ++r) {
                    std::uint8_t* dst =
                        raw.data() + (std::uint64_t{plane} * height + y + r) * row_bytes + start;
                    std::memcpy(dst, tile.data() + r * tile_row_bytes, length);
                }
            }
        }
    }
    return raw;
}

// Turns the raw data into interleaved samples with black as zero. Packed and palette images leave
// early as 8-bit data; the rest go through interleaving, inversion and removal of padding, in that
// order. Orientation is left to the caller.
std::expected<TiffImage, std::string> decode_native(Session& session, const NativePlan& plan,
                                                    std::uint32_t width, std::uint32_t height) {
    auto raw = read_raw(session, plan, width, height);
    if (!raw) return std::unexpected(raw.error());

    TiffImage image;
    image.width = width;
    image.height = height;
    image.layout = plan.layout;
    // Premultiplication means something only where an alpha channel is kept, so the flag is
    // dropped for the other layouts.
    image.associated = plan.associated &&
                       (plan.layout == TiffLayout::Rgba || plan.layout == TiffLayout::GrayAlpha);
    const std::uint64_t pixels = std::uint64_t{width} * height;

    // 8-bit palette images come this way too; for them mask is 255 and shift is 0, so the loop
    // simply copies the indices.
    if (plan.bits < 8 || plan.palette) {
        // Unpack indices or grey levels to one byte per pixel.
        const std::uint64_t row_bytes = (std::uint64_t{width} * plan.bits + 7) / 8;
        const unsigned mask = (1u << plan.bits) - 1;
        Bytes unpacked(pixels);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = raw->data() + y * row_bytes;
            for (std::uint32_t x = 0; x < width; ++x) {
                // The leftmost pixel sits in the highest bits of a byte. For 2-bit data, x = 5
                // gives bit 10: byte 1, shift 8 - 2 - 2 = 4, so bits 5 and 4 of that byte are
                // taken.
                const std::uint64_t bit = std::uint64_t{x} * plan.bits;
                const unsigned shift = 8 - plan.bits - static_cast<unsigned>(bit % 8);
                unpacked[std::uint64_t{y} * width + x] =
                    static_cast<std::uint8_t>((row[bit / 8] >> shift) & mask);
            }
        }
        image.bits = 8;
        if (plan.palette) {
            std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (!TIFFGetField(session.tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue))
                return std::unexpected("palette image without a colour map");
            // One entry per possible index, so an unpacked index cannot point past the map.
            const std::size_t entries = std::size_t{1} << plan.bits;
            // Some writers store 8-bit colour maps; scale only true 16-bit ones.
            bool wide = false;
            // A single value above 255 in any of the three channels marks the whole map as 16-bit.
            // Then 65535 becomes 255 by the shift; in a narrow map 255 stays 255.
            for (std::size_t i = 0; i < entries; ++i)
                wide = wide || red[i] > 255 || green[i] > 255 || blue[i] > 255;
            const auto level = [wide](std::uint16_t v) {
                return static_cast<std::uint8_t>(wide ? v >> 8 : v);
            };
            image.samples.resize(pixels * 3);
            for (std::uint64_t i = 0; i < pixels; ++i) {
                const std::uint8_t index = unpacked[i];
                image.samples[i * 3] = level(red[index]);
                image.samples[i * 3 + 1] = level(green[index]);
                image.samples[i * 3 + 2] = level(blue[index]);
            }
            return image;
        }
        // Divides evenly for each depth: 255, 85 and 17 for 1, 2 and 4 bits. The 2-bit level 2
        // becomes 170, or 85 when white is zero.
        const unsigned scale = 255 / mask;
        for (auto& v : unpacked) {
            v = static_cast<std::uint8_t>(v * scale);
            if (plan.min_is_white) v = static_cast<std::uint8_t>(255 - v);
        }
        image.samples = std::move(unpacked);
        return image;
    }

    image.bits = plan.bits;
    image.floating = plan.floating;
    const std::uint64_t sample_bytes = plan.bits / 8;
    if (!plan.separate) {
        image.samples = std::move(*raw);
    } else {
        // Interleaves the planes: sample c of pixel i goes to position i * samples + c. Padding
        // samples are carried along, so the steps below find the same arrangement whichever way
        // the file was stored.
        image.samples.resize(raw->size());
        const std::uint64_t plane_bytes = pixels * sample_bytes;
        for (std::uint16_t c = 0; c < plan.samples; ++c) {
            const std::uint8_t* src = raw->data() + c * plane_bytes;
            for (std::uint64_t i = 0; i < pixels; ++i)
                std::memcpy(image.samples.data() + (i * plan.samples + c) * sample_bytes,
                            src + i * sample_bytes, sample_bytes);
        }
    }
    // Has to run before the padding is removed, because its stride counts the samples of the file
    // and not those kept.
    if (plan.min_is_white && !plan.floating) {
        // Store as black-is-zero: invert the grey sample, never the alpha.
        const std::uint64_t stride = plan.samples;
        for (std::uint64_t i = 0; i < pixels; ++i) {
            if (plan.bits == 8) {
                auto& v = image.samples[i * stride];
                v = static_cast<std::uint8_t>(255 - v);
            } else {
                std::uint16_t v;
                // The buffer holds bytes, so 16-bit values go through memcpy rather than a cast
                // pointer. They are in host byte order here, as libtiff swaps them while reading.
                std::memcpy(&v, image.samples.data() + i * stride * 2, 2);
                v = static_cast<std::uint16_t>(65535 - v);
                std::memcpy(image.samples.data() + i * stride * 2, &v, 2);
            }
        }
    }
    // Going forward is what makes this work in place: a pixel never moves to a higher offset, so
    // no unread pixel is overwritten. For 16-bit RGBX, pixel 2 moves 6 bytes from offset 16 to 12;
    // the ranges overlap, hence memmove.
    if (plan.kept < plan.samples) {
        // Close up the padding samples in place, pixel by pixel.
        const std::uint64_t in = plan.samples * sample_bytes;
        const std::uint64_t out = plan.kept * sample_bytes;
        for (std::uint64_t i = 0; i < pixels; ++i)
            std::memmove(image.samples.data() + i * out, image.samples.data() + i * in, out);
        image.samples.resize(pixels * out);
    }
    return image;
}

// Colour spaces the native reader does not take (CMYK, YCbCr, Lab, …).
std::expected<TiffImage, std::string> decode_through_rgba(Session& session, std::uint32_t width,
                                                          std::uint32_t height) {
    TIFF* tif = session.tif.get();
    // libtiff writes its reason into this buffer without being told its length and expects 1024
    // characters.
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message))
        return std::unexpected(message[0] ? std::string(message) : session.failure("unsupported"));
    const std::uint64_t pixels = std::uint64_t{width} * height;
    std::vector<std::uint32_t> raster(pixels);
    // The final 1 tells libtiff to stop at the first read error instead of carrying on with the
    // remaining data.
    if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return std::unexpected(session.failure("could not read the image"));
    // An alpha channel that is 255 throughout carries nothing, so the image is returned as RGB.
    // One pixel with less is enough to keep all four channels.
    const bool opaque = std::all_of(raster.begin(), raster.end(),
                                    [](std::uint32_t p) { return TIFFGetA(p) == 255; });
    // Bits, floating and orientation are not set here, so the defaults of TiffImage have to
    // describe upright 8-bit integer samples.
    TiffImage image;
    image.width = width;
    image.height = height;
    image.layout = opaque ? TiffLayout::Rgb : TiffLayout::Rgba;
    image.associated = !opaque; // libtiff's RGBA reader premultiplies
    const std::uint16_t channels = opaque ? 3 : 4;
    image.samples.resize(pixels * channels);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        std::uint8_t* dst = image.samples.data() + i * channels;
        dst[0] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        dst[1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
        dst[2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
        if (!opaque) dst[3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
    }
    return image;
}

// The second argument counts samples, not bytes; the width of a sample is applied here.
std::uint8_t to_8bit(const TiffImage& image, std::uint64_t sample) {
    if (image.floating) {
        float v;
        std::memcpy(&v, image.samples.data() + sample * 4, 4);
        // Written as a negated test so that NaN, which fails every comparison, gives 0 along with
        // zero and negative values. Above that 1.0 is white, and 0.5 becomes 128.
        if (!(v > 0.0f)) return 0;
        if (v >= 1.0f) return 255;
        return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
    }
    if (image.bits == 16) {
        std::uint16_t v;
        std::memcpy(&v, image.samples.data() + sample * 2, 2);
        // Rounds to the nearest level: 32768 gives (8355840 + 32767) / 65535 = 128. The largest
        // product is about 16.7 million, well inside 32 bits.
        return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    }
    return image.samples[sample];
}

} // namespace

std::uint16_t TiffImage::channels() const {
    return channels_of(layout);
}

// Asks whether the first directory is also the last, which needs no walk through the whole chain
// as tiff_page_count does. Data that cannot be opened counts as not multi-page.
bool tiff_is_multi_page(ByteView data, const Limits& limits) {
    Session session(limits);
    session.file.input = data;
    if (!session.open("rm")) return false;
    return TIFFLastDirectory(session.tif.get()) == 0;
}

// Returns 0 if the data cannot be opened. A file without the tag gives 1, the default of the TIFF
// standard, so the two cases stay apart.
std::uint16_t tiff_bits_per_sample(ByteView data, const Limits& limits) {
    Session session(limits);
    session.file.input = data;
    if (!session.open("rm")) return 0;
    std::uint16_t bits = 1;
    TIFFGetFieldDefaulted(session.tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    return bits;
}

// Follows the chain of directories to its end; 0 means that the data could not be opened.
std::uint64_t tiff_page_count(ByteView data, const Limits& limits) {
    Session session(limits);
    session.file.input = data;
    if (!session.open("rm")) return 0;
    return TIFFNumberOfDirectories(session.tif.get());
}

namespace {

// as_rgba: the caller widens the image to 8-bit RGBA, which must fit the limit too.
std::expected<TiffImage, std::string> decode_first_image(ByteView data, bool as_rgba,
                                                         const Limits& limits) {
    Session session(limits);
    session.file.input = data;
    if (!session.open("rm")) return std::unexpected(session.failure("not a readable TIFF"));
    TIFF* tif = session.tif.get();
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return std::unexpected(session.failure("image size missing"));
    if (width == 0 || height == 0) return std::unexpected("image has no pixels");
    // Bound every buffer the readers below allocate before allocating it.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The plan comes before the size check because the decoded size depends on it: a 4-bit palette
    // image of 100x50 pixels needs 5000 * 3 * 8 / 8 = 15000 bytes, since packed samples are
    // widened to 8 bits.
    const auto plan = plan_native(tif);
    const std::uint64_t decoded =
        plan ? pixels * channels_of(plan->layout) * std::max<std::uint16_t>(plan->bits, 8) / 8
             : pixels * 4;
    const std::uint64_t bound = limits.decoded_bytes;
    // The plain pixel count is compared too, so that, for a limit far below 2^64, a product that
    // wrapped around cannot slip under it.
    if (pixels > bound || decoded > bound || (as_rgba && pixels * 4 > bound))
        return std::unexpected("image of " + std::to_string(width) + "x" + std::to_string(height) +
                               " exceeds the " + exact_size_text(bound) + " decoding limit");
    // From here on any warning counts as damage, so this must come after the tags are read and
    // before the first strip or tile.
    session.diag.reading_pixels = true;
    std::expected<TiffImage, std::string> image = std::unexpected(std::string());
    if (plan) {
        image = decode_native(session, *plan, width, height);
        // Only recorded, not applied: TiffImage keeps the pixels as stored, and tiff_encode can
        // write the tag again. Values outside 1 to 8 are ignored.
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        if (image && TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
            orientation <= 8)
            image->orientation = orientation;
    } else {
        // The RGBA reader already turns the image upright.
        image = decode_through_rgba(session, width, height);
    }
    // Pixels read past a warning or an error are partly libtiff's guess.
    if (image && !session.diag.damage.empty())
        return std::unexpected("damaged image data: " + session.diag.damage);
    // libtiff can report an error and still return data, so success of the reader alone is not
    // enough. If the reader failed, its own message is passed on below.
    if (image && !session.diag.error.empty())
        return std::unexpected("damaged image data: " + session.diag.error);
    return image;
}

} // namespace

std::expected<TiffImage, std::string> tiff_decode(ByteView data, const Limits& limits) {
    return decode_first_image(data, false, limits);
}

std::expected<RgbaImage, std::string> tiff_decode_rgba(ByteView data, const Limits& limits) {
    // Passing true has the four bytes per pixel of the result checked against the limit before
    // anything is decoded, which covers the buffer allocated below.
    auto image = decode_first_image(data, true, limits);
    if (!image) return std::unexpected(image.error());
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    const std::uint16_t channels = image->channels();
    RgbaImage out{image->width, image->height, Bytes(pixels * 4)};
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint64_t s = i * channels;
        std::uint8_t* dst = out.pixels.data() + i * 4;
        switch (image->layout) {
        case TiffLayout::Gray:
        case TiffLayout::GrayAlpha:
            dst[0] = dst[1] = dst[2] = to_8bit(*image, s);
            // Grey is repeated into the three colours; a layout without alpha becomes fully
            // opaque.
            dst[3] = image->layout == TiffLayout::GrayAlpha ? to_8bit(*image, s + 1) : 255;
            break;
        case TiffLayout::Rgb:
        case TiffLayout::Rgba:
            dst[0] = to_8bit(*image, s);
            dst[1] = to_8bit(*image, s + 1);
            dst[2] = to_8bit(*image, s + 2);
            dst[3] = image->layout == TiffLayout::Rgba ? to_8bit(*image, s + 3) : 255;
            break;
        }
        // Alpha 0 would divide by zero and alpha 255 changes nothing. Half of alpha is added to
        // round: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A colour above its alpha
        // would pass 255, so the result is capped.
        if (image->associated && dst[3] != 0 && dst[3] != 255) {
            // Undo premultiplication: conversion targets expect straight alpha.
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<std::uint8_t>(
                    std::min<unsigned>(255, (dst[c] * 255u + dst[3] / 2) / dst[3]));
        }
    }
    // The pixels leave the file without its tags, so they are turned the way
    // the Orientation tag shows them (the RGBA reader path already is).
    if (image->orientation > ORIENTATION_TOPLEFT && image->orientation <= 8)
        return apply_orientation(std::move(out), image->orientation);
    return out;
}

// Writes the samples as stored, without converting them; orientation and the kind of alpha go into
// tags. Layouts outside 8 or 16-bit Gray, Rgb and Rgba are refused.
std::expected<Bytes, std::string> tiff_encode(const TiffImage& image, TiffCompression compression) {
    if (image.layout == TiffLayout::GrayAlpha || image.floating ||
        (image.bits != 8 && image.bits != 16))
        return std::unexpected("unsupported sample layout");
    if (image.width == 0 || image.height == 0) return std::unexpected("image has no pixels");
    const std::uint16_t channels = image.channels();
    const std::uint64_t row_bytes = std::uint64_t{image.width} * channels * (image.bits / 8);
    // The strip loop slices samples by row_bytes, so the buffer has to match the dimensions
    // exactly.
    if (image.samples.size() != row_bytes * image.height)
        return std::unexpected("sample buffer does not match the image size");
    // Measured before compression, so a large image is refused even if Deflate would shrink it.
    // memory_write separately stops the finished file, tags included, from passing 4 GiB.
    if (row_bytes * image.height >= max_file_bytes)
        return std::unexpected("image too large for a classic TIFF");

    // Declared before the session so that it is destroyed after it: on an early return, closing
    // the handle may still write into this buffer.
    Bytes out;
    Session session;
    session.file.output = &out;
    if (!session.open("wl")) return std::unexpected(session.failure("could not start the TIFF"));
    TIFF* tif = session.tif.get();

    // Rounds up to strips of about a million bytes. Rows of 4000 bytes give 250 rows per strip,
    // rows of 3000 give 334, and a row longer than a million bytes gets a strip of its own. The
    // value may exceed the height of a small image.
    const auto rows_per_strip = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (1'000'000 + row_bytes - 1) / row_bytes));
    // TIFFSetField is variadic, so nothing converts a value to the type its tag expects; changing
    // the type of an argument here can corrupt what libtiff reads. The chain stops at the first
    // tag refused.
    bool ok =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) &&
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bits) &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     image.layout == TiffLayout::Gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0f) &&
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0f) &&
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    // Compression has to be set first: the quality and predictor tags belong to the codec and are
    // unknown to libtiff until it is chosen.
    if (ok && compression == TiffCompression::Deflate)
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
             TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 9) &&
             TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    else if (ok)
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Orientation 1 is the default of the format, so the tag is written only for 2 to 8.
    if (ok && image.orientation > ORIENTATION_TOPLEFT && image.orientation <= 8)
        ok = TIFFSetField(tif, TIFFTAG_ORIENTATION, image.orientation);
    if (ok && image.layout == TiffLayout::Rgba) {
        // Without this tag readers treat the fourth sample as unknown and drop
        // transparency.
        const std::uint16_t kind =
            image.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (!ok) return std::unexpected(session.failure("could not set the TIFF tags"));

    // Strips are written in rising order from 0, and the last one takes whatever rows are left.
    for (std::uint32_t row = 0, strip = 0; row < image.height; row += rows_per_strip, ++strip) {
        const std::uint32_t rows = std::min(rows_per_strip, image.height - row);
        // libtiff's encoders may modify the buffer they are given (predictor).
        Bytes chunk(image.samples.begin() + static_cast<std::ptrdiff_t>(row * row_bytes),
                    image.samples.begin() + static_cast<std::ptrdiff_t>((row + rows) * row_bytes));
        if (TIFFWriteEncodedStrip(tif, strip, chunk.data(), static_cast<tmsize_t>(chunk.size())) <
            0)
            return std::unexpected(
                session.failure("could not write strip " + std::to_string(strip)));
    }
    if (!TIFFWriteDirectory(tif)) return std::unexpected(session.failure("could not finish"));
    // Closing flushes what is still pending and can itself fail, and that failure shows only in
    // diag. So the handle is closed first, then the error is checked, and only then is the buffer
    // handed out.
    session.tif.reset();
    if (!session.diag.error.empty()) return std::unexpected(session.diag.error);
    return out;
}

// Copies the pixels into a TiffImage and leaves its other fields at their defaults. A pixel buffer
// that does not fit the dimensions is refused by tiff_encode.
std::expected<Bytes, std::string> tiff_encode_rgba(const RgbaImage& image) {
    TiffImage tiff;
    tiff.width = image.width;
    tiff.height = image.height;
    tiff.layout = TiffLayout::Rgba;
    tiff.bits = 8;
    tiff.samples = image.pixels;
    return tiff_encode(tiff, TiffCompression::None);
}

} // namespace crunchwell
