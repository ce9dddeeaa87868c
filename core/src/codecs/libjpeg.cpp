#include "libjpeg.h"

#include "jpeg_scans.h"
#include "turbojpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <jpeglib.h>
#include <oneapi/tbb/parallel_invoke.h>

// After jpeglib.h, whose configuration decides which message codes exist.
#include <jerror.h>

namespace crunchwell::libjpeg {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return:
// we record the message and jump back to the call that set up the object.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Every warning the library gives while reading says the file is not what it
// should be (damaged entropy-coded data, a cut-off file, an unknown colour
// transform): what it would write then is its own guess at the picture, not
// the file's content. Going on would only spend time on that guess, so the
// work ends at once, like an error. Trace messages are dropped.
void on_emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    on_error_exit(cinfo);
}

void on_output_message(j_common_ptr) {}

// Every scan costs a pass over the whole coefficient buffer, so a file made of
// endless tiny scans could keep a worker busy for minutes.
struct ScanGuard {
    jpeg_progress_mgr pub; // first, so that the library's pointer is this guard's
    unsigned max_scans;
};

void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    const auto* src = reinterpret_cast<j_decompress_ptr>(cinfo);
    const unsigned max_scans = reinterpret_cast<const ScanGuard*>(cinfo->progress)->max_scans;
    if (src->input_scan_number <= static_cast<int>(max_scans)) return;
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %u scans", max_scans);
    std::longjmp(err->jump, 1);
}

jpeg_error_mgr* install(ErrorManager& err) {
    std::memset(&err, 0, sizeof err);
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error_exit;
    err.pub.emit_message = on_emit_message;
    err.pub.output_message = on_output_message;
    return &err.pub;
}

// A destination that grows a caller-owned vector. Allocation failures become
// libjpeg errors so that no C++ exception crosses the library's frames.
struct VectorDestination {
    jpeg_destination_mgr pub;
    Bytes* out;
    std::size_t initial;
};

bool grow(Bytes& out, std::size_t size) {
    try {
        out.resize(size);
        return true;
    } catch (...) {
        return false;
    }
}

void destination_init(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    if (!grow(*dest->out, dest->initial)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    dest->pub.next_output_byte = dest->out->data();
    dest->pub.free_in_buffer = dest->out->size();
}

boolean destination_empty(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    const std::size_t used = dest->out->size();
    if (!grow(*dest->out, used * 2)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    dest->pub.next_output_byte = dest->out->data() + used;
    dest->pub.free_in_buffer = dest->out->size() - used;
    return TRUE;
}

void destination_term(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

struct CopyJob {
    bool progressive;
    Bytes* out;
    std::size_t size_hint;
    bool ok;
    char error[JMSG_LENGTH_MAX];
    // A scan script of the caller's instead of the library's standard one.
    const jpeg_scan_info* script = nullptr;
    int script_scans = 0;
    // What the compressor may allocate: the coefficients' limit.
    std::uint64_t max_memory = 0;
};

// Writes one copy of the coefficients. Only C objects live in this frame.
void write_copy(j_decompress_ptr src, jvirt_barray_ptr* coefficients, CopyJob* job) {
    jpeg_compress_struct dst;
    ErrorManager err;
    VectorDestination dest;
    dst.err = install(err);
    if (setjmp(err.jump)) {
        std::memcpy(job->error, err.message, sizeof job->error);
        jpeg_destroy_compress(&dst);
        job->ok = false;
        return;
    }
    jpeg_create_compress(&dst);
    dst.mem->max_memory_to_use = static_cast<long>(job->max_memory);
    jpeg_copy_critical_parameters(src, &dst);
    // A single component is always coded with 1x1 sampling, as jpegtran does.
    if (src->num_components == 1) {
        dst.comp_info[0].h_samp_factor = 1;
        dst.comp_info[0].v_samp_factor = 1;
    }
    if (job->script) {
        dst.scan_info = job->script;
        dst.num_scans = job->script_scans;
        dst.optimize_coding = TRUE;
    } else if (job->progressive) {
        jpeg_simple_progression(&dst);
    } else {
        dst.optimize_coding = TRUE;
    }

    std::memset(&dest, 0, sizeof dest);
    dest.pub.init_destination = destination_init;
    dest.pub.empty_output_buffer = destination_empty;
    dest.pub.term_destination = destination_term;
    dest.out = job->out;
    dest.initial = job->size_hint;
    dst.dest = &dest.pub;

    jpeg_write_coefficients(&dst, coefficients);
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    job->ok = true;
}

// The copies only read the finished coefficient arrays, each through its own
// compressor and error manager, so they can be written side by side; nothing in
// here can raise an error on the source object.
[[gnu::noinline]] void write_copies(j_decompress_ptr src, jvirt_barray_ptr* coefficients,
                                    CopyJob* first, CopyJob* second) {
    if (first && second)
        tbb::parallel_invoke([&] { write_copy(src, coefficients, first); },
                             [&] { write_copy(src, coefficients, second); });
    else if (first || second)
        write_copy(src, coefficients, first ? first : second);
}

struct SearchJob {
    bool requested;
    jpeg_scans::Breadth breadth = jpeg_scans::Breadth::Full;
    std::expected<Bytes, std::string> result = std::unexpected(std::string());
};

// Trial copies with searched scan scripts, all from the one set of coefficients.
// Library errors stay inside write_copy; nothing here touches the source object.
[[gnu::noinline]] void search_scans(j_decompress_ptr src, jvirt_barray_ptr* coefficients,
                                    std::size_t size_hint, std::uint64_t max_memory,
                                    SearchJob* job) noexcept {
    try {
        jpeg_scans::Frame frame;
        frame.components = src->num_components;
        int blocks = 0;
        for (int c = 0; c < src->num_components; ++c)
            blocks += src->num_components == 1
                          ? 1
                          : src->comp_info[c].h_samp_factor * src->comp_info[c].v_samp_factor;
        frame.dc_interleavable =
            src->num_components <= MAX_COMPS_IN_SCAN && blocks <= C_MAX_BLOCKS_IN_MCU;
        const jpeg_scans::Writer write =
            [&](std::span<const jpeg_scans::Scan> scans) -> std::expected<Bytes, std::string> {
            std::vector<jpeg_scan_info> script(scans.size());
            for (std::size_t i = 0; i < scans.size(); ++i) {
                const auto& s = scans[i];
                script[i].comps_in_scan = s.count;
                for (int k = 0; k < s.count; ++k) script[i].component_index[k] = s.components[k];
                script[i].Ss = s.ss;
                script[i].Se = s.se;
                script[i].Ah = s.ah;
                script[i].Al = s.al;
            }
            Bytes out;
            CopyJob copy{true,
                         &out,
                         size_hint,
                         false,
                         {},
                         script.data(),
                         static_cast<int>(script.size()),
                         max_memory};
            write_copy(src, coefficients, &copy);
            if (!copy.ok)
                return std::unexpected(
                    std::string(copy.error, strnlen(copy.error, JMSG_LENGTH_MAX)));
            return out;
        };
        auto found = jpeg_scans::search(frame, write, job->breadth);
        if (found)
            job->result = std::move(found->jpeg);
        else
            job->result = std::unexpected(std::move(found.error()));
    } catch (const std::bad_alloc&) {
        job->result = std::unexpected(std::string("out of memory while searching scan scripts"));
    } catch (...) {
        job->result = std::unexpected(std::string("scan script search failed"));
    }
}

struct ReadJob {
    const unsigned char* data;
    unsigned long size;
    CopyJob* copies[2];
    SearchJob* search;
    bool ok;
    bool too_large;
    bool too_little_data; // known before: refused once the size checks pass
    bool refused_short;
    std::uint64_t width, height, coefficient_bytes;
    char error[JMSG_LENGTH_MAX];
    const Limits* limits;
};

// Reads the coefficients once and writes every requested copy from them.
void read_and_write(ReadJob* job) {
    jpeg_decompress_struct src;
    ErrorManager err;
    ScanGuard progress;
    src.err = install(err);
    if (setjmp(err.jump)) {
        std::memcpy(job->error, err.message, sizeof job->error);
        jpeg_destroy_decompress(&src);
        job->ok = false;
        return;
    }
    jpeg_create_decompress(&src);
    std::memset(&progress, 0, sizeof progress);
    progress.pub.progress_monitor = on_progress;
    progress.max_scans = job->limits->jpeg_scans;
    src.progress = &progress.pub;
    const std::uint64_t max_coefficient_bytes = job->limits->jpeg_coefficient_bytes;
    // No backing store exists, so this also caps what the library may allocate
    // (the coefficients and some room for the reader's own tables).
    src.mem->max_memory_to_use = static_cast<long>(max_coefficient_bytes + (64 << 20));
    jpeg_mem_src(&src, job->data, job->size);
    jpeg_read_header(&src, TRUE);

    std::uint64_t bytes = 0;
    for (int c = 0; c < src.num_components; ++c) {
        const auto& comp = src.comp_info[c];
        bytes += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks * sizeof(JBLOCK);
    }
    if (bytes > max_coefficient_bytes) {
        job->too_large = true;
        job->width = src.image_width;
        job->height = src.image_height;
        job->coefficient_bytes = bytes;
        jpeg_destroy_decompress(&src);
        job->ok = false;
        return;
    }
    if (job->too_little_data) {
        jpeg_destroy_decompress(&src);
        job->refused_short = true;
        job->ok = false;
        return;
    }

    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);
    // Define every row now (a component that no scan carried reads as zeros), so
    // that the copies below only ever read the arrays.
    for (int c = 0; c < src.num_components; ++c) {
        const JDIMENSION step = static_cast<JDIMENSION>(src.comp_info[c].v_samp_factor);
        for (JDIMENSION row = 0; row < src.comp_info[c].height_in_blocks; row += step)
            (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src), coefficients[c],
                                           row, step, TRUE);
    }
    write_copies(&src, coefficients, job->copies[0], job->copies[1]);
    if (job->search && job->search->requested)
        search_scans(&src, coefficients, job->copies[0] ? job->copies[0]->size_hint : job->size,
                     max_coefficient_bytes, job->search);
    jpeg_destroy_decompress(&src);
    job->ok = true;
}

std::string text_of(const char* message) {
    return std::string(message, strnlen(message, JMSG_LENGTH_MAX));
}

} // namespace

TranscodeResult transcode(ByteView jpeg, TranscodeRequest request, const Limits& limits) {
    TranscodeResult result;
    if (!request.optimized && !request.progressive && !request.searched) return result;

    // Re-coding rarely changes the size much; start near it to avoid regrowth.
    const std::size_t hint = std::max<std::size_t>(jpeg.size() + jpeg.size() / 8, 64 * 1024);
    Bytes optimized_bytes;
    Bytes progressive_bytes;
    CopyJob optimized{false, &optimized_bytes, hint, false, {}};
    CopyJob progressive{true, &progressive_bytes, hint, false, {}};
    optimized.max_memory = progressive.max_memory = limits.jpeg_coefficient_bytes;

    SearchJob search{request.searched,
                     request.quick_search ? jpeg_scans::Breadth::Quick : jpeg_scans::Breadth::Full};
    ReadJob job{};
    job.data = jpeg.data();
    job.size = static_cast<unsigned long>(jpeg.size());
    job.copies[0] = request.optimized ? &optimized : nullptr;
    job.copies[1] = request.progressive ? &progressive : nullptr;
    job.search = &search;
    job.limits = &limits;
    const auto shortfall = turbojpeg::too_little_scan_data(jpeg);
    job.too_little_data = shortfall.has_value();
    if (jpeg.size() > 0xFFFFFFFFu) {
        job.ok = false;
        std::snprintf(job.error, sizeof job.error, "JPEG file too large");
    } else {
        read_and_write(&job);
    }

    auto outcome = [&](const CopyJob& copy, Bytes& bytes) -> std::expected<Bytes, std::string> {
        if (job.too_large)
            return std::unexpected(fmt::format(
                "too large for a lossless transform: {}×{} needs {} MiB of coefficients, limit "
                "is {} MiB",
                job.width, job.height, job.coefficient_bytes >> 20,
                limits.jpeg_coefficient_bytes >> 20));
        if (job.refused_short) return std::unexpected(*shortfall);
        if (!job.ok) return std::unexpected(text_of(job.error));
        if (!copy.ok) return std::unexpected(text_of(copy.error));
        return std::move(bytes);
    };
    if (request.optimized) result.optimized = outcome(optimized, optimized_bytes);
    if (request.progressive) result.progressive = outcome(progressive, progressive_bytes);
    if (request.searched) {
        // The read's own failures come first; then the search's.
        Bytes none;
        const CopyJob read_only{true, &none, 0, true, {}};
        result.searched = outcome(read_only, none);
        if (result.searched) result.searched = std::move(search.result);
    }
    return result;
}

} // namespace crunchwell::libjpeg
