// The program under faults of its surroundings: folders it may not write, a
// full file system, sources that vanish or change during the batch, and a kill
// in the middle of in-place writes. Whatever happens, no original is damaged
// and no partial file is left under a name that discovery would pick up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "child.h"
#include "codecs/spng.h"
#include "codecs/turbojpeg.h"
#include "e2e/e2e_util.h"
#include "output.h"

namespace crunchwell::reliability {
namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::TempDir;
using e2e::write_file;

std::string fixture(const char* name) {
    return read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli" / name);
}

// "{prefix}{n}{suffix}", built in steps (g++ 12 warns falsely on `"a" + std::string`).
std::string numbered(const char* prefix, int n, const char* suffix) {
    std::string name = prefix;
    name += std::to_string(n);
    name += suffix;
    return name;
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A PNG that the optimizer shrinks a good deal, with content that depends on
// `seed` so that no two files are alike.
std::string shrinkable_png(unsigned seed, std::uint32_t side = 160) {
    RgbaImage image{side, side, Bytes(std::size_t{side} * side * 4)};
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            state = state * 1664525u + 1013904223u;
            auto* p = &image.pixels[(std::size_t{y} * side + x) * 4];
            p[0] = static_cast<std::uint8_t>(x + seed);
            p[1] = static_cast<std::uint8_t>(y * 2);
            p[2] = static_cast<std::uint8_t>((x ^ y) + ((state >> 28) & 3));
            p[3] = 255;
        }
    }
    auto png = spng::encode_rgba8(image);
    EXPECT_TRUE(png.has_value());
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// True when `now` is a complete image with the same pixels as `before`.
bool same_image(const std::string& before, const std::string& now, bool jpeg) {
    if (jpeg) {
        auto a = turbojpeg::decode(bytes_of(before), turbojpeg::PixelFormat::Rgb);
        auto b = turbojpeg::decode(bytes_of(now), turbojpeg::PixelFormat::Rgb);
        return a && b && a->width == b->width && a->height == b->height && a->pixels == b->pixels;
    }
    auto a = spng::decode_rgba16(bytes_of(before));
    auto b = spng::decode_rgba16(bytes_of(now));
    return a && b && a->width == b->width && a->height == b->height && a->pixels == b->pixels;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The account that runs the permission test when the suite runs as root.
std::optional<std::pair<uid_t, gid_t>> unprivileged_account() {
    if (const passwd* pw = ::getpwnam("nobody")) return std::pair{pw->pw_uid, pw->pw_gid};
    return std::nullopt;
}

TEST(Faults, DestinationWithoutWritePermission) {
    Limits limits;
    if (::geteuid() == 0) {
        auto account = unprivileged_account();
        if (!account) GTEST_SKIP() << "running as root and there is no 'nobody' account";
        limits.user = account->first;
        limits.group = account->second;
    }
    struct Case {
        const char* name;
        bool out_dir;
    };
    for (const Case c : {Case{"suffixed copy beside the source", false}, Case{"out-dir", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (limits.user) {
            // The build may sit where the other account cannot go (a checkout
            // under /root): it runs a copy of the program from the test folder.
            limits.program = dir / "bin" / "crunchwell";
            fs::create_directories(limits.program.parent_path());
            fs::copy_file(CRUNCHWELL_BIN, limits.program);
            fs::permissions(limits.program.parent_path(), fs::perms(0755));
            fs::permissions(limits.program, fs::perms(0755));
        }
        const auto source_folder = dir / "src";
        const auto out = dir / "out";
        write_file(source_folder / "a.png", fixture("bloated.png"));
        fs::create_directories(out);
        // Readable by anyone, writable by nobody but root; the run drops root.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(source_folder, fs::perms(c.out_dir ? 0755 : 0555));
        fs::permissions(out, fs::perms(0555));

        std::vector<std::string> args;
        if (c.out_dir) args = {"--out-dir", out.string()};
        args.push_back((source_folder / "a.png").string());
        const auto result = run_child(args, limits);
        fs::permissions(source_folder, fs::perms(0755));
        fs::permissions(out, fs::perms(0755));

        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("could not write: Permission denied"), std::string::npos)
            << result.out;
        EXPECT_EQ(names_in(source_folder), std::vector<std::string>{"a.png"});
        EXPECT_TRUE(names_in(out).empty());
        EXPECT_EQ(read_file(source_folder / "a.png"), fixture("bloated.png"));
    }
}

TEST(Faults, FullFileSystemLeavesNothingBehind) {
    // The file-size limit stops every write past its first bytes, as a full
    // disk would; the original and its folder must come out unchanged.
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"suffixed copy", {}},
        {"in place", {"--in-place"}},
        {"out-dir", {"--out-dir", "OUT"}},
        {"conversion", {"--convert-to", "tiff"}},
    };
    for (const auto& c : cases) {
        for (const char* name : {"bloated.png", "bloated.jpg", "bloated.tif"}) {
            SCOPED_TRACE(std::string(c.name) + " " + name);
            TempDir dir;
            const auto source = dir / "in" / name;
            write_file(source, fixture(name));
            fs::create_directories(dir / "out");
            std::vector<std::string> args;
            for (const auto& option : c.options)
                args.push_back(option == "OUT" ? (dir / "out").string() : option);
            args.push_back(source.string());
            Limits limits;
            limits.file_size = 64;
            const auto result = run_child(args, limits);

            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_NE(result.out.find("could not write: File too large"), std::string::npos)
                << result.out;
            EXPECT_EQ(read_file(source), fixture(name));
            EXPECT_EQ(names_in(dir / "in"), std::vector<std::string>{name});
            EXPECT_TRUE(names_in(dir / "out").empty());
        }
    }
}

// A small tmpfs mounted for one test and unmounted with it.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Takes every free block with one file.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(Faults, NoSpaceLeftOnTheDevice) {
    struct Case {
        const char* name;
        bool in_place;
        bool out_dir;
    };
    for (const Case c : {Case{"suffixed copy", false, false}, Case{"in place", true, false},
                         Case{"out-dir", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SmallFileSystem small(dir / "small");
        if (!small.mounted())
            GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
        const auto folder = c.out_dir ? dir / "src" : dir / "small" / "src";
        write_file(folder / "a.png", fixture("bloated.png"));
        fs::create_directories(dir / "small" / "out");
        small.fill();

        std::vector<std::string> args;
        if (c.in_place) args = {"--in-place"};
        if (c.out_dir) args = {"--out-dir", (dir / "small" / "out").string()};
        args.push_back((folder / "a.png").string());
        const auto result = run_child(args);

        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("could not write: No space left on device"), std::string::npos)
            << result.out;
        EXPECT_EQ(read_file(folder / "a.png"), fixture("bloated.png"));
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.png"});
        EXPECT_TRUE(names_in(dir / "small" / "out").empty());
    }
}

TEST(Faults, SourcesDeletedOrReplacedDuringTheBatch) {
    TempDir dir;
    const auto in = dir / "in";
    // One worker takes the files in order: the last two are changed while the
    // first ones are still being worked on.
    for (int i = 0; i < 8; ++i) write_file(in / numbered("a", 10 + i, ".png"), shrinkable_png(i));
    write_file(in / "z-deleted.png", fixture("bloated.png"));
    write_file(in / "z-replaced.png", fixture("bloated.png"));

    Child child({"--threads", "1", "--out-dir", (dir / "out").string(), in.string()}, {});
    ASSERT_TRUE(child.read_until_lines(1));
    fs::remove(in / "z-deleted.png");
    write_file(in / "new.tmp", "plain text, not an image");
    fs::rename(in / "new.tmp", in / "z-replaced.png");
    const auto result = child.wait();

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1) << result.out;
    const auto lines = e2e::split_lines(result.out);
    auto line_of = [&](const std::string& name) -> std::string {
        for (const auto& line : lines)
            if (line.find(name) != std::string::npos) return line;
        return "";
    };
    if (line_of("a10.png").find("✓") == std::string::npos ||
        line_of("z-deleted.png").find("✓") != std::string::npos)
        GTEST_SKIP() << "the batch ended before the sources could be changed";
    EXPECT_NE(line_of("z-deleted.png").find("could not read: No such file or directory"),
              std::string::npos)
        << result.out;
    EXPECT_NE(line_of("z-replaced.png").find("✗"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(in / "z-replaced.png"), "plain text, not an image");
    EXPECT_FALSE(fs::exists(dir / "out" / "z-deleted.png"));
    EXPECT_FALSE(fs::exists(dir / "out" / "z-replaced.png"));
    for (int i = 0; i < 8; ++i) {
        const auto name = numbered("a", 10 + i, ".png");
        EXPECT_TRUE(same_image(shrinkable_png(i), read_file(dir / "out" / name), false)) << name;
    }
}

TEST(Faults, KilledInPlaceBatchLeavesEveryFileWholeAndNoVisibleTemporaries) {
    struct Original {
        std::string name;
        std::string bytes;
        bool jpeg;
    };
    std::vector<Original> originals;
    for (int i = 0; i < 12; ++i)
        originals.push_back({numbered("p", 10 + i, ".png"), shrinkable_png(i, 160), false});
    for (int i = 0; i < 6; ++i)
        originals.push_back({numbered("j", 10 + i, ".jpg"), fixture("bloated.jpg"), true});

    // Killed after the first report line, half way and near the end.
    for (const int lines : {1, 6, 14}) {
        SCOPED_TRACE(numbered("killed after ", lines, " lines"));
        TempDir dir;
        for (const auto& o : originals) write_file(dir / o.name, o.bytes);

        Child child({"--in-place", "--threads", "4", dir.path().string()}, {});
        (void)child.read_until_lines(static_cast<std::size_t>(lines));
        child.kill(SIGKILL);
        (void)child.wait();

        std::size_t replaced = 0;
        for (const auto& o : originals) {
            const std::string now = read_file(dir / o.name);
            if (now == o.bytes) continue;
            ++replaced;
            EXPECT_LT(now.size(), o.bytes.size()) << o.name;
            EXPECT_TRUE(same_image(o.bytes, now, o.jpeg)) << o.name << " is damaged";
        }
        if (lines > 1) {
            EXPECT_GT(replaced, 0u);
        }
        // Anything else left in the folder is a hidden temporary of the killed run.
        for (const auto& name : names_in(dir.path())) {
            const bool original = std::any_of(originals.begin(), originals.end(),
                                              [&](const Original& o) { return o.name == name; });
            if (!original) {
                EXPECT_EQ(name.front(), '.') << name;
            }
        }
    }

    // Orphans of a killed run, even ones holding a whole image under an image
    // extension, are never picked up by a later run over the folder.
    TempDir dir;
    write_file(dir / ".crunchwell-1-2-3-p10.png.tmp", originals.front().bytes);
    write_file(dir / ".crunchwell-1-2-4-p11.png", originals.front().bytes);
    write_file(dir / "only.bmp", e2e::inert_image());
    const auto again = run_child({"--in-place", dir.path().string()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find(".crunchwell"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("only.bmp"), std::string::npos) << again.out;
}

// The system calls of one run, with file descriptors shown as their paths;
// none when the tracer is missing or may not trace here.
std::optional<std::vector<std::string>> traced_calls(const TempDir& dir,
                                                     const std::vector<std::string>& args) {
    if (::access("/usr/bin/strace", X_OK) != 0) return std::nullopt;
    const auto log = dir / "trace.log";
    std::vector<std::string> traced = {"-f",
                                       "-y",
                                       "-qq",
                                       "-o",
                                       log.string(),
                                       "-e",
                                       "trace=fsync,fdatasync,rename,renameat,renameat2",
                                       CRUNCHWELL_BIN};
    traced.insert(traced.end(), args.begin(), args.end());
    e2e::RunOptions options;
    options.program = "/usr/bin/strace";
    const auto result = e2e::run(traced, options);
    if (result.status != 0 || !fs::exists(log)) return std::nullopt;
    auto lines = e2e::split_lines(read_file(log));
    fs::remove(log);
    return lines;
}

TEST(Faults, FilesChangedWhileTheResultWasWritten) {
    // The program is stopped by its tracer at the first permission change of
    // its temporary file, after the source was read and the destination
    // chosen, and before the result is renamed into place; the folder is
    // changed right then, and the run resumed.
    if (!traced_calls(TempDir{}, {"--version"}))
        GTEST_SKIP() << "strace is missing or may not trace here";
    const std::string png = fixture("bloated.png");
    const auto save_by_rename = [](const fs::path& in) {
        write_file(in / "editor.tmp", "the version saved meanwhile");
        fs::rename(in / "editor.tmp", in / "a.png");
    };
    // As `dd conv=notrunc` and then `touch -r` would: same size, same date.
    const auto rewrite_keeping_date = [&](const fs::path& in) {
        struct stat before {};
        ASSERT_EQ(::stat((in / "a.png").c_str(), &before), 0);
        const timespec pause{0, 20'000'000}; // past the clock tick of the first write
        ::nanosleep(&pause, nullptr);
        std::fstream file(in / "a.png", std::ios::binary | std::ios::in | std::ios::out);
        file.write("EDIT", 4);
        file.close();
        const timespec stamps[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (in / "a.png").c_str(), stamps, 0), 0);
    };
    std::string rewritten = png;
    rewritten.replace(0, 4, "EDIT");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(const fs::path&)> change;
        const char* message;                      // the failure reported; none for a success
        std::map<std::string, std::string> after; // every file of the folder, and its bytes
        const char* written_to = nullptr;         // the result's name in the JSON report
    };
    const std::vector<Case> cases = {
        {"saved by rename",
         {"--in-place"},
         save_by_rename,
         source_changed_message,
         {{"a.png", "the version saved meanwhile"}}},
        {"deleted",
         {"--in-place"},
         [](const fs::path& in) { fs::remove(in / "a.png"); },
         source_removed_message,
         {}},
        {"rewritten at the same size with its date put back",
         {"--in-place"},
         rewrite_keeping_date,
         source_changed_message,
         {{"a.png", rewritten}}},
        // A kept-both copy never replaces a file that takes its name meanwhile.
        {"copy's name taken meanwhile",
         {"--json", "--on-collision", "keep-both"},
         [](const fs::path& in) { write_file(in / "a-min.png", "someone else's file"); },
         nullptr,
         {{"a.png", png}, {"a-min.png", "someone else's file"}, {"a-min1.png", ""}},
         "a-min1.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto source = dir / "in" / "a.png";
        write_file(source, png);
        const auto log = dir / "trace.log";
        Limits limits;
        limits.program = "/usr/bin/strace";
        std::vector<std::string> args = {
            "-f",          "-qq",          "-o", log.string(),
            "-e",          "trace=fchmod", "-e", "inject=fchmod:signal=SIGSTOP:when=1",
            CRUNCHWELL_BIN};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(source.string());
        Child child(args, limits);
        // Waits for the stop itself, however long the compression takes.
        std::optional<pid_t> stopped;
        while (!stopped && child.running()) {
            const std::string trace = fs::exists(log) ? read_file(log) : std::string();
            if (const auto at = trace.find("--- stopped by SIGSTOP"); at != std::string::npos) {
                const auto line = trace.rfind('\n', at);
                stopped = std::stoi(trace.substr(line == std::string::npos ? 0 : line + 1));
            } else {
                const timespec pause{0, 2'000'000};
                ::nanosleep(&pause, nullptr);
            }
        }
        ASSERT_TRUE(stopped) << read_file(log);
        c.change(dir / "in");
        ::kill(*stopped, SIGCONT);
        const auto result = child.wait();

        if (c.message) {
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_NE(result.out.find(std::string("\u2717 ") + source.string() +
                                      "  error: " + c.message + "\n"),
                      std::string::npos)
                << result.out;
        } else {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
        }
        if (c.written_to) {
            const std::string field = "\"output\":\"" + (dir / "in" / c.written_to).string() + "\"";
            EXPECT_NE(result.out.find(field), std::string::npos) << result.out;
        }
        std::vector<std::string> names;
        for (const auto& [name, bytes] : c.after) {
            names.push_back(name);
            // An empty entry is the result: smaller than the source, a picture.
            if (bytes.empty()) {
                EXPECT_LT(fs::file_size(dir / "in" / name), png.size()) << name;
            } else {
                EXPECT_EQ(read_file(dir / "in" / name), bytes) << name;
            }
        }
        EXPECT_EQ(names_in(dir / "in"), names);
    }
}

TEST(Faults, ReplacingRenameIsFlushedBeforeAndAfter) {
    // A rename that replaces a file may reach the disk before the new file's
    // data; after a power loss the name would hold an empty file. The data is
    // flushed before the rename and the folder after it. A new file replaces
    // nothing and costs no flush.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* destination;
        bool flushed;
    };
    const std::vector<Case> cases = {
        {"in place", {"--in-place"}, "a.png", true},
        {"suffixed copy over an older copy", {}, "a-min.png", true},
        {"new suffixed copy", {}, "a-min.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "in";
        write_file(folder / "a.png", fixture("bloated.png"));
        if (c.flushed && std::string(c.destination) != "a.png")
            write_file(folder / c.destination, "an older copy");
        std::vector<std::string> args = c.options;
        args.push_back((folder / "a.png").string());
        const auto calls = traced_calls(dir, args);
        if (!calls) GTEST_SKIP() << "strace is missing or may not trace here";

        // The rename names its target relative to the folder's descriptor.
        const std::string renamed_to = "\"" + std::string(c.destination) + "\")";
        const auto rename_at =
            std::find_if(calls->begin(), calls->end(), [&](const std::string& line) {
                return line.find("rename") != std::string::npos &&
                       line.find(renamed_to) != std::string::npos;
            });
        ASSERT_NE(rename_at, calls->end()) << testing::PrintToString(*calls);
        const auto flushes = [](auto from, auto to, const std::string& fd_path) {
            return std::any_of(from, to, [&](const std::string& line) {
                return line.find("sync(") != std::string::npos &&
                       line.find(fd_path) != std::string::npos;
            });
        };
        const bool data_first = flushes(calls->begin(), rename_at, "/.crunchwell-");
        const bool folder_after = flushes(rename_at, calls->end(), "<" + folder.string() + ">");
        EXPECT_EQ(data_first, c.flushed) << testing::PrintToString(*calls);
        EXPECT_EQ(folder_after, c.flushed) << testing::PrintToString(*calls);
        EXPECT_LT(fs::file_size(folder / c.destination), fixture("bloated.png").size());
    }
}

} // namespace
} // namespace crunchwell::reliability
