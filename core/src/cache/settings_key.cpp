// The outcome cache's key: a text naming every setting that can change what a
// file becomes, hashed.
#include <bit>
#include <string>
#include <type_traits>
#include <variant>

#include "crunchwell/outcome_cache.h"

namespace crunchwell {

namespace {

// Bumped whenever the meaning of a key changes.
constexpr int key_format = 1;

class KeyText {
  public:
    explicit KeyText(std::string_view version) {
        text_ = "crunchwell outcome v" + std::to_string(key_format) + "\n";
        line("version", std::string(version));
    }

    // A setting the first key format wrote, always and in this form: the keys
    // of earlier builds stay the keys of the same settings.
    template <class T> void original(std::string_view name, const T& value) {
        line(name, number(value));
    }

    // A setting added since: left out where it selects what builds before it
    // did, so that their rows keep answering for the same settings.
    void added(std::string_view name, const std::string& value, bool as_before) {
        if (!as_before) line(name, value);
    }

    std::string take() { return std::move(text_); }

  private:
    template <class T> static std::string number(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            return std::to_string(static_cast<int>(value));
        } else if constexpr (std::is_same_v<T, float>) {
            return std::to_string(std::bit_cast<std::uint32_t>(value));
        } else {
            return std::to_string(value);
        }
    }
    void line(std::string_view name, const std::string& value) {
        text_.append(name).append("=").append(value).append("\n");
    }

    std::string text_;
};

std::string operation_text(const Operation& operation) {
    const auto* convert = std::get_if<ConvertTo>(&operation);
    if (!convert) return "compress";
    std::string text = "convert:";
    text.append(kind_name(convert->target));
    if (convert->quality) text.append(":").append(std::to_string(*convert->quality));
    return text;
}

} // namespace

std::string settings_key_text(const CompressSettings& settings, std::string_view version) {
    // Naming every field here means a field added to the settings stops this
    // from compiling until it is placed below: in the key, or among those
    // that cannot change a result.
    const auto& [mode, png_max_colors, dither, png_lossy_alpha, jpeg_quality, webp_quality,
                 target_distance, metadata, operation, output, collision, preserve_dates, effort,
                 dry_run, min_gain] = settings;

    KeyText key(version);
    key.original("mode", mode);
    key.original("colors", png_max_colors);
    key.original("dither", dither);
    key.original("jpeg-quality", jpeg_quality);
    key.original("webp-quality", webp_quality);
    key.original("metadata", metadata);
    key.original("effort", effort);
    // Before it was keyed, lossy runs with and without it shared one key, so
    // no lossy row of those builds can be trusted for either; lossless runs
    // never have it.
    key.added("lossy-alpha", png_lossy_alpha ? "1" : "0", mode == CompressionMode::Lossless);
    key.added("operation", operation_text(operation), std::holds_alternative<Compress>(operation));
    key.added("target-distance",
              target_distance ? std::to_string(std::bit_cast<std::uint32_t>(*target_distance))
                              : std::string("none"),
              !target_distance);
    key.added("min-gain",
              std::to_string(min_gain.amount) + (min_gain.percent ? "/10000" : " bytes"),
              min_gain == MinGain{});

    // Where a result goes, how it is named and dated, and whether it is
    // written at all do not change its bytes; the cache checks destinations
    // itself.
    (void)output;
    (void)collision;
    (void)preserve_dates;
    (void)dry_run;
    return key.take();
}

ContentHash settings_fingerprint(const CompressSettings& settings, std::string_view version) {
    const std::string text = settings_key_text(settings, version);
    return content_hash(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace crunchwell
