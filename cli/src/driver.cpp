#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "crunchwell/batch.h"
#include "crunchwell/handlers.h"
#include "crunchwell/history.h"
#include "crunchwell/memory.h"
#include "crunchwell/outcome_cache.h"
#include "discovery.h"
#include "compare_command.h"
#include "history_command.h"
#include "html_report.h"
#include "report.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// Tells the walk what to pass over, so that a second run does not take the first run's results as
// its input: the output folder with --out-dir, or names with the copy suffix when compressing to
// copies. With --in-place neither field is set.
WalkFilter walk_filter(const CompressSettings& settings) {
    WalkFilter filter;
    if (const auto* out = std::get_if<OutDir>(&settings.output)) {
        // A folder that does not exist yet cannot be met by the walk.
        std::error_code ec;
        // The canonical form has links and dots resolved, so different spellings of one folder
        // come down to a single path to compare with.
        fs::path canonical = fs::canonical(out->folder, ec);
        if (!ec) filter.out_dir = std::move(canonical);
    } else if (const auto* copy = std::get_if<SuffixedCopy>(&settings.output);
               copy && std::holds_alternative<Compress>(settings.operation)) {
        // Earlier copies are not compressed again; a conversion takes every image.
        if (!copy->suffix.empty()) filter.suffix = copy->suffix;
    }
    return filter;
}

constexpr std::uint64_t max_thread_budget = 4096;

// Set by SIGINT or SIGTERM: the batch starts no further file, the files under
// way finish, and what was learned is still written to the cache and the
// history before the program exits with 128 + the signal's number.
std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

extern "C" void request_stop(int signal) {
    stop_signal.store(signal, std::memory_order_relaxed);
    stop_requested.store(true, std::memory_order_relaxed);
}

// The handler is reset by its first signal, so that a second Ctrl-C ends a
// run that will not wait for a slow file.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

// A clock set before 1970 would give a negative count; it is recorded as 0.
std::int64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : seconds;
}

// Keeps the files of one shard and says how many that is of how many.
std::vector<std::string> keep_shard(const std::vector<std::string>& files,
                                    const std::vector<std::string>& keys, const Shard& shard) {
    // The two lists run in parallel: keys[i] decides whether files[i] stays, so neither may be
    // sorted or filtered on its own before this call. The kept files stay in their order.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (in_shard(keys[i], shard)) kept.push_back(files[i]);
    }
    write_stderr("shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count) + ": " +
                 std::to_string(kept.size()) + " of " + std::to_string(files.size()) +
                 " file(s)\n");
    return kept;
}

// How a --files-from list is named in messages.
std::string list_name(const std::string& source) {
    return source == "-" ? std::string("standard input") : path_text(source);
}

// The whole of a list, read from a descriptor. A list that cannot be read (a
// folder, a closed standard input, a file that fails midway) is an error,
// never an empty list.
std::expected<std::string, int> read_list_text(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// The paths of a --files-from list: one a line, or NUL-separated. Empty
// entries are skipped; a line's carriage return is part of its name.
std::expected<std::vector<std::string>, std::string> read_path_list(const std::string& source,
                                                                    bool null_separated) {
    std::expected<std::string, int> read = std::unexpected(0);
    if (source == "-") {
        read = read_list_text(STDIN_FILENO);
    } else {
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            read = std::unexpected(errno);
        } else {
            read = read_list_text(fd);
            ::close(fd);
        }
    }
    if (!read) {
        if (source == "-")
            return std::unexpected("could not read standard input: " +
                                   std::string(std::strerror(read.error())));
        return std::unexpected("could not read the file list " + path_text(source) + ": " +
                               std::strerror(read.error()));
    }
    const std::string& text = *read;
    if (!null_separated) {
        // No path holds a NUL: cutting the line there would name another file.
        if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
            const auto line = std::count(text.begin(), text.begin() + nul, '\n') + 1;
            return std::unexpected("the file list " + list_name(source) +
                                   " holds a NUL byte (line " + std::to_string(line) +
                                   "); a NUL-separated list needs --null");
        }
    }
    const char separator = null_separated ? '\0' : '\n';
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) paths.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return paths;
}

// A relative path that stays where it starts: no "..", no ".".
bool stays_below(const fs::path& path) {
    return !path.empty() && path.is_relative() &&
           std::none_of(path.begin(), path.end(),
                        [](const fs::path& p) { return p == ".." || p == "."; });
}

// With --relative: each file's path below the folder argument it was found
// in; a file named itself (given or listed) keeps its path relative to the
// current folder, and one outside it is refused: it has no place below the
// output folder.
std::expected<std::vector<fs::path>, std::string>
relative_out_names(const std::vector<std::string>& files,
                   const std::unordered_set<std::string>& named,
                   const std::vector<std::string>& arguments) {
    std::vector<fs::path> folders;
    for (const std::string& argument : arguments) {
        std::error_code ec;
        if (fs::is_directory(argument, ec))
            folders.push_back(fs::path(argument).lexically_normal());
    }
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    std::vector<fs::path> names;
    names.reserve(files.size());
    for (const std::string& file : files) {
        const fs::path path = fs::path(file).lexically_normal();
        fs::path name;
        if (!named.contains(file)) {
            for (const fs::path& folder : folders) {
                fs::path below = path.lexically_relative(folder);
                if (stays_below(below)) {
                    name = std::move(below);
                    break;
                }
            }
        }
        if (name.empty()) {
            name = path.is_absolute() && !ec ? path.lexically_relative(here) : path;
            if (!stays_below(name)) {
                return std::unexpected("--relative: " + path_text(file) +
                                       " is outside the current folder, so it has no place "
                                       "below --out-dir");
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

// All of a descriptor, read until its end.
std::expected<Bytes, std::string> read_all(int fd) {
    Bytes bytes;
    constexpr std::size_t chunk = 1 << 16;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < chunk) bytes.resize(used + std::max(chunk, used / 2));
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

bool write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// One image through memory: standard input or one named file in, its result
// (or the image itself when nothing smaller was found) out on standard output,
// the report line on standard error. A failure writes nothing.
int run_stream(const CompressCommand& command) {
    const std::string& source = command.paths.front();
    // Image bytes on a terminal are noise, and may be read as commands by it.
    if (::isatty(STDOUT_FILENO) == 1) {
        write_stderr("error: the result would go to a terminal; redirect standard output to a "
                     "file or a pipe\n");
        return 2;
    }
    std::expected<Bytes, std::string> input;
    if (source == "-") {
        input = read_all(STDIN_FILENO);
        if (!input) {
            write_stderr("error: could not read standard input: " + input.error() + "\n");
            return 1;
        }
    } else {
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            write_stderr("\u2717 " + path_text(source) +
                         "  error: could not read: " + std::strerror(errno) + "\n");
            return 1;
        }
        input = read_all(fd);
        ::close(fd);
        if (!input) {
            write_stderr("\u2717 " + path_text(source) +
                         "  error: could not read: " + input.error() + "\n");
            return 1;
        }
    }
    const MemoryResult result = compress_bytes(*input, command.settings, source);
    const bool quiet = command.report == ReportStyle::Quiet;
    if (!result.outcome.failed() && !write_all(STDOUT_FILENO, result.output)) {
        write_stderr(
            "error: could not write standard output: " + std::string(std::strerror(errno)) + "\n");
        return 1;
    }
    if (!quiet || result.outcome.failed()) {
        std::string line = outcome_line(result.outcome);
        if (command.report == ReportStyle::Verbose && result.outcome.already_optimal()) {
            line.insert(line.size() - 1,
                        "  left as it is: " +
                            std::string(kept_reason_text(
                                result.outcome.kept.value_or(KeptReason::NoSmallerEncoding))));
        }
        write_stderr(line);
    }
    return result.outcome.failed() ? 1 : 0;
}

} // namespace

int run_compress(const CompressCommand& command) {
    if (command.stream) return run_stream(command);
    install_stop_handlers();
    std::vector<std::string> arguments = command.paths;
    if (command.files_from) {
        auto listed = read_path_list(*command.files_from, command.null_separated);
        if (!listed) {
            write_stderr("error: " + listed.error() + "\n");
            return 2;
        }
        if (listed->empty() && command.report == ReportStyle::Verbose)
            write_stderr("the file list " + list_name(*command.files_from) + " is empty\n");
        arguments.insert(arguments.end(), std::make_move_iterator(listed->begin()),
                         std::make_move_iterator(listed->end()));
    }
    // A report that cannot be put in place is found out before the run, not
    // after it.
    if (command.report_file) {
        std::error_code ec;
        const fs::path folder = command.report_file->has_parent_path()
                                    ? command.report_file->parent_path()
                                    : fs::path(".");
        if (fs::is_directory(*command.report_file, ec)) {
            write_stderr("error: the report " + path_text(*command.report_file) + " is a folder\n");
            return 2;
        }
        if (!fs::is_directory(folder, ec)) {
            write_stderr("error: the folder of the report " + path_text(*command.report_file) +
                         " does not exist\n");
            return 2;
        }
    }
    WalkFilter filter = walk_filter(command.settings);
    filter.summaries = command.report != ReportStyle::Quiet;
    std::vector<std::string> keys;
    std::vector<std::string> files =
        collect_inputs(arguments, filter, command.shard ? &keys : nullptr);
    if (files.empty()) {
        write_stderr("error: no images to process (folders are searched for " +
                     listed_extensions_text() + " files)\n");
        return 1;
    }
    // An empty part is not a failure: a small tree split many ways leaves
    // some parts without files.
    if (command.shard) {
        files = keep_shard(files, keys, *command.shard);
        if (files.empty()) return 0;
    }

    // Files named themselves, as opposed to found by a folder's walk.
    const std::unordered_set<std::string> named(arguments.begin(), arguments.end());
    std::vector<fs::path> out_names;
    std::vector<bool> named_files;
    if (const auto* out = std::get_if<OutDir>(&command.settings.output); out && out->relative) {
        auto names = relative_out_names(files, named, arguments);
        if (!names) {
            write_stderr("error: " + names.error() + "\n");
            return 2;
        }
        out_names = std::move(*names);
    }
    if (std::holds_alternative<ConvertTo>(command.settings.operation)) {
        named_files.reserve(files.size());
        for (const std::string& file : files) named_files.push_back(named.contains(file));
    }

    std::optional<fs::path> history_path;
    // A dry run records nothing: no history line, no cache entry.
    const bool record = command.record && !command.dry_run;
    if (command.record) {
        history_path = command.history_file ? command.history_file : history_location();
        if (!history_path) {
            write_stderr("error: no history file location; pass --history-file\n");
            return 2;
        }
        // Said before any work: lines written to a pipe or a device are lost.
        if (struct stat st{};
            record && ::stat(history_path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            write_stderr("error: the history file " + path_text(*history_path) +
                         " is not a regular file; pass --history-file with a file's path\n");
            return 2;
        }
    }

    // A cache that cannot be used costs the run its speed-up, never the run.
    std::unique_ptr<OutcomeCache> cache;
    std::optional<fs::path> cache_path;
    if (command.cache && !command.dry_run &&
        !std::holds_alternative<ConvertTo>(command.settings.operation)) {
        cache_path = command.cache_file ? command.cache_file : default_cache_location();
        if (!cache_path) {
            write_stderr("warning: no cache location (set XDG_CACHE_HOME or HOME, or pass "
                         "--cache-file); continuing without the cache\n");
        } else if (auto opened = OutcomeCache::open(*cache_path)) {
            cache = std::move(*opened);
        } else {
            write_stderr("warning: the cache " + path_text(*cache_path) + " cannot be used (" +
                         opened.error() + "); continuing without it\n");
        }
    }

    KindTally tally;
    std::unique_ptr<ProgressLine> progress;
    if (command.report != ReportStyle::Quiet && stderr_is_terminal()) {
        progress = std::make_unique<ProgressLine>(files.size());
    }
    const ReportDetail detail = command.report == ReportStyle::Quiet     ? ReportDetail::Quiet
                                : command.report == ReportStyle::Verbose ? ReportDetail::Verbose
                                                                         : ReportDetail::Normal;
    ConsoleReporter console(command.record ? &tally : nullptr, detail, progress.get());
    console.set_dry_run(command.dry_run);
    JsonReporter json(command.record ? &tally : nullptr, command.dry_run, progress.get());
    BatchReporter& text_reporter =
        command.report == ReportStyle::Json ? static_cast<BatchReporter&>(json) : console;
    std::unique_ptr<HtmlReporter> html;
    if (command.report_file) {
        html =
            std::make_unique<HtmlReporter>(text_reporter, *command.report_file, command.settings);
    }
    BatchReporter& reporter = html ? static_cast<BatchReporter&>(*html) : text_reporter;
    BatchRequest request;
    request.files.assign(files.begin(), files.end());
    request.out_names = std::move(out_names);
    request.named = std::move(named_files);
    request.settings = command.settings;
    // No machine runs more workers than this at once, and the pool library
    // fails when asked for an arena of more than 65,536 slots.
    request.threads = std::min<std::uint64_t>(command.threads, max_thread_budget);
    if (cache) {
        request.cache = cache.get();
        request.fingerprint = settings_fingerprint(command.settings, program_version);
    }
    request.memory_limit = command.memory_limit;
    request.stop = &stop_requested;
    const BatchTotals totals = run_batch(request, reporter);
    progress.reset();
    if (cache) {
        cache->flush();
        if (auto problem = cache->take_warning()) {
            write_stderr("warning: the cache " + path_text(*cache_path) + " stopped working (" +
                         *problem + "); this run went on without it\n");
        }
    }

    if (record) {
        const std::vector<Line> lines = batch_lines(tally, unix_seconds_now());
        // The path goes to the writer as given: a lossy text copy could name
        // another file. Only the message uses the display text.
        if (!append_history(*history_path, lines)) {
            write_stderr("warning: could not update the history at " + path_text(*history_path) +
                         "\n");
        }
    }

    // An interrupted run's page shows the files that were done.
    bool report_failed = false;
    if (html) {
        if (auto written = html->write(); !written) {
            write_stderr("error: could not write the report " + path_text(*command.report_file) +
                         ": " + written.error() + "\n");
            report_failed = true;
        }
    }
    if (stop_requested.load(std::memory_order_relaxed)) {
        write_stderr("interrupted: " + std::to_string(totals.not_started) + " of " +
                     std::to_string(files.size()) + " file(s) not started\n");
        return 128 + stop_signal.load(std::memory_order_relaxed);
    }

    const std::uint64_t failures =
        command.report == ReportStyle::Json ? json.failures() : console.failures();
    if (failures != 0) {
        write_stderr("error: " + std::to_string(failures) + " file(s) could not be processed\n");
        return 1;
    }
    return report_failed ? 1 : 0;
}

int run_program(const std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "history") {
        return run_history_command(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && args.front() == "compare") {
        return run_compare_command(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    auto parsed = parse_compress_command(args);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    auto command = validate_cli(std::get<Cli>(parsed));
    if (!command) {
        write_stderr("error: " + command.error() + "\n");
        return 2;
    }
    return run_compress(*command);
}

} // namespace crunchwell
