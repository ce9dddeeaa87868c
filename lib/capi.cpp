// The C interface of libcrunchwell over the same option parser and per-file
// work as the command line.
#include "crunchwell.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/memory.h"
#include "crunchwell/records.h"
#include "options.h"
#include "version.h"

// The handle C callers hold but cannot look into, since the header only declares the name. The
// compress and convert calls take it as const and do not write to it, so one object can serve
// several threads at once.
struct cw_settings {
    crunchwell::CompressSettings settings;
};

// Owns the output bytes and the message text. The accessors below return pointers into this
// object, so what they return ends with cw_result_free.
struct cw_result {
    crunchwell::MemoryResult result;
    // Filled once by finish, so that cw_result_message has a string to point into; stays empty for
    // a compressed or converted image.
    std::string message;
};

namespace {

using namespace crunchwell;

// One string per thread, so an error on one thread does not overwrite the text another is reading.
// cw_last_error points into it, which is why that pointer lasts only until the next call on the
// thread.
thread_local std::string last_error;

// Returns the code it was given, so that a caller can record the message and leave in one return
// statement.
int fail(int code, std::string message) {
    last_error = std::move(message);
    return code;
}

// The options that say what becomes of an image's bytes; the rest are about
// files, folders, reports and the run, which a caller of the library owns.
constexpr std::string_view result_options[] = {
    "--lossy",        "--lossy-alpha",     "--colors",   "--dither",
    "--jpeg-quality", "--webp-quality",    "--metadata", "--effort",
    "--convert-to",   "--convert-quality", "--min-gain",
};

// Compares whole names, so anything from '=' on must be cut off first.
bool is_result_option(std::string_view name) {
    return std::find(std::begin(result_options), std::end(result_options), name) !=
           std::end(result_options);
}

// There is no default case, so a compiler that checks switches over enums can point out a new
// status. Failed leaves the switch and shares the final return.
cw_outcome outcome_code(OutcomeStatus status) {
    switch (status) {
    case OutcomeStatus::Compressed:
        return CW_COMPRESSED;
    case OutcomeStatus::Converted:
        return CW_CONVERTED;
    case OutcomeStatus::AlreadyOptimal:
        return CW_ALREADY_OPTIMAL;
    case OutcomeStatus::Skipped:
        return CW_LEFT_AS_IS;
    case OutcomeStatus::Failed:
        break;
    }
    return CW_FAILED;
}

// Turns finished work into a result the caller owns. A failed image still gets its result through
// out, together with CW_ERROR_FILE, so the caller has to free it in that case too.
int finish(MemoryResult&& done, cw_result** out) {
    auto* result = new (std::nothrow) cw_result{std::move(done), {}};
    if (!result) return fail(CW_ERROR_MEMORY, "out of memory");
    const FileOutcome& outcome = result->result.outcome;
    if (outcome.failed()) {
        result->message = outcome.error_message();
    } else if (outcome.unchanged()) {
        result->message = kept_reason_text(outcome.kept.value_or(KeptReason::NoSmallerEncoding));
    }
    *out = result;
    last_error.clear();
    // The message is copied here, so cw_last_error and cw_result_message give the same text and
    // the result keeps its own.
    return outcome.failed() ? fail(CW_ERROR_FILE, result->message) : CW_OK;
}

// Runs work and turns exceptions into return codes, because none may cross into a C caller. The
// bad_alloc handler must stay first: that type derives from std::exception and would otherwise be
// reported as an argument error.
template <class Work> int guarded(Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return fail(CW_ERROR_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return fail(CW_ERROR_ARGUMENT, e.what());
    } catch (...) {
        return fail(CW_ERROR_ARGUMENT, "unexpected error");
    }
}

} // namespace

extern "C" {

const char* cw_version(void) {
    return program_version;
}

const char* cw_last_error(void) {
    return last_error.c_str();
}

int cw_settings_new(const char* const* options, size_t count, cw_settings** out) {
    // A null options pointer is accepted with a count of zero, which asks for settings with no
    // options given.
    if (!out || (count != 0 && !options)) return fail(CW_ERROR_ARGUMENT, "null argument");
    *out = nullptr;
    return guarded([&] {
        std::vector<std::string> args;
        args.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (!options[i]) return fail(CW_ERROR_ARGUMENT, "null option");
            args.emplace_back(options[i]);
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // An empty string is refused here as a path. A lone "-" gets past this test and is
            // refused by the name check below.
            if (arg == "--" || !arg.starts_with('-')) {
                return fail(CW_ERROR_OPTIONS, "'" + arg + "': the library takes no paths");
            }
            // "--effort=max" is cut at index 8 to "--effort"; without '=' find gives npos and
            // substr keeps the whole argument.
            const std::string name = arg.substr(0, arg.find('='));
            if (!is_result_option(name)) {
                return fail(CW_ERROR_OPTIONS,
                            name + " does not apply to the library (it takes no files or reports)");
            }
            // Steps over a separate value, so that in {"--jpeg-quality", "70"} the "70" is not
            // taken for a path. If the value is missing, the index merely passes the end and the
            // parser below gets the list as it is.
            if (arg.find('=') == std::string::npos && takes_value(name)) ++i;
        }
        auto parsed = parse_compress_options(args);
        if (!parsed) return fail(CW_ERROR_OPTIONS, parsed.error());
        auto command = validate_cli(*parsed);
        if (!command) return fail(CW_ERROR_OPTIONS, command.error());
        auto* settings = new (std::nothrow) cw_settings{command->settings};
        if (!settings) return fail(CW_ERROR_MEMORY, "out of memory");
        *out = settings;
        last_error.clear();
        // The cast is needed because the other returns give int, and a lambda's deduced return
        // type must be the same in each.
        return static_cast<int>(CW_OK);
    });
}

void cw_settings_free(cw_settings* settings) {
    delete settings;
}

int cw_compress(const cw_settings* settings, const unsigned char* in, size_t size,
                cw_result** out) {
    if (!settings || !out || (size != 0 && !in)) return fail(CW_ERROR_ARGUMENT, "null argument");
    *out = nullptr;
    return guarded(
        [&] { return finish(compress_bytes(ByteView(in, size), settings->settings), out); });
}

int cw_convert(const cw_settings* settings, const char* format, const unsigned char* in,
               size_t size, cw_result** out) {
    if (!settings || !format || !out || (size != 0 && !in)) {
        return fail(CW_ERROR_ARGUMENT, "null argument");
    }
    *out = nullptr;
    return guarded([&] {
        auto target = parse_target_format(format);
        if (!target) return fail(CW_ERROR_ARGUMENT, target.error());
        // The caller's settings are const and may be in use on other threads, so the new operation
        // goes into a copy.
        CompressSettings own = settings->settings;
        std::optional<std::uint8_t> quality;
        // The quality has to be read before the operation is replaced on the next statement.
        // Settings whose operation is not a conversion leave it empty.
        if (const auto* convert = std::get_if<ConvertTo>(&own.operation))
            quality = convert->quality;
        own.operation = ConvertTo(*target, quality);
        return finish(compress_bytes(ByteView(in, size), own), out);
    });
}

// The size pointer may be null. The bytes stay owned by the result, and an output of zero length
// is to be recognised by its size, not by its pointer.
const unsigned char* cw_result_data(const cw_result* result, size_t* size) {
    if (!result) {
        if (size) *size = 0;
        return nullptr;
    }
    const Bytes& bytes = result->result.output;
    if (size) *size = bytes.size();
    return bytes.data();
}

// A null result reads as a failure, while the text accessors give "" for it.
cw_outcome cw_result_outcome(const cw_result* result) {
    return result ? outcome_code(result->result.outcome.status) : CW_FAILED;
}

const char* cw_result_status(const cw_result* result) {
    // The names are literals, so their data ends in a NUL.
    return result ? status_name(result->result.outcome.status).data() : "";
}

const char* cw_result_method(const cw_result* result) {
    return result ? result->result.outcome.method.c_str() : "";
}

const char* cw_result_message(const cw_result* result) {
    return result ? result->message.c_str() : "";
}

const char* cw_result_kind(const cw_result* result) {
    // Needs kind_name to give text that ends in a NUL, as cw_result_status needs of status_name.
    return result ? kind_name(result->result.outcome.kind).data() : "";
}

size_t cw_result_input_size(const cw_result* result) {
    return result ? static_cast<size_t>(result->result.outcome.original_size) : 0;
}

void cw_result_free(cw_result* result) {
    delete result;
}

} // extern "C"
