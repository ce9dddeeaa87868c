/*
 * Runs process_file on real files in temporary folders, and tests the helpers that capture source
 * times, turn settings into lossy options and pick the smallest candidate. Besides the returned
 * outcome, many tests compare the folder's names, which reveals missing results and leftover files
 * alike. Tests that need an actual write share the WrittenResult fixture, whose noisy WebP shrinks
 * under its lossy settings. ChangeBeforeWrite hooks in between compression and write, and has to
 * live only around the call it is meant to disturb.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <webp/encode.h>

#include "output.h"
#include "process.h"
#include "support/temp_dir.h"
#include "support/webp_builder.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Compared as a whole string, so a change to the wording in the engine has to be repeated here.
const std::string raw_message =
    "camera RAW files are not supported by the compression engine; the original was not modified";

// Copies by the view's length, so zero bytes inside the text survive. The binary headers below
// pass an explicit length for this reason: a view made from a bare literal would end at the first
// zero.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A little-endian TIFF header pointing at an empty first directory.
const Bytes tiff_bytes = bytes_of(std::string_view("II*\0\x08\0\0\0\0\0\0\0\0\0", 14));
// Only the 14-byte file header: it announces 58 bytes (0x3a) with pixels from offset 54 (0x36),
// but nothing follows it.
const Bytes bmp_bytes = bytes_of(std::string_view("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14));
// The box length 0x18 is 24, the size of the whole array. The literal is split after \x18 because
// the next letter, f, is a hex digit and would otherwise become part of the escape.
const Bytes avif_bytes = bytes_of(std::string_view("\0\0\0\x18"
                                                   "ftypavif\0\0\0\0mif1miaf",
                                                   24));
// Same layout as the AVIF header, with heic brands instead. The Failures test expects this one to
// be reported as Unknown.
const Bytes heif_bytes = bytes_of(std::string_view("\0\0\0\x18"
                                                   "ftypheic\0\0\0\0mif1heic",
                                                   24));

// Every row must fail with an empty method and equal original and output sizes, and the listing at
// the end shows that no row left a new file behind.
TEST(ProcessFile, Failures) {
    TempDir dir;
    write_file(dir / "empty.png", Bytes{});
    write_file(dir / "photo.NEF", tiff_bytes);
    write_file(dir / "photo.heic", heif_bytes);
    write_file(dir / "notes.png", "just some text");
    fs::create_directory(dir / "folder.png");
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        ErrorKind kind;
        std::string error;
        std::uint64_t size;
    };
    // The size tells how far a file got: rows with a Read error expect 0, while files that were
    // read and then refused expect their full length, such as 14 for "just some text". The
    // upper-case .NEF here and the lower-case .nef in the next test cover both spellings.
    const std::vector<Case> cases = {
        {dir / "empty.png", ErrorKind::UnsupportedFormat, "format not supported yet: Unknown", 0},
        {dir / "photo.NEF", ErrorKind::CameraRaw, raw_message, tiff_bytes.size()},
        {dir / "photo.heic", ErrorKind::UnsupportedFormat, "format not supported yet: Unknown",
         heif_bytes.size()},
        {dir / "notes.png", ErrorKind::UnsupportedFormat, "format not supported yet: Unknown", 14},
        {dir / "missing.png", ErrorKind::Read, "could not read: No such file or directory", 0},
        {dir / "folder.png", ErrorKind::Read, "could not read: Is a directory", 0},
        {dir / "pipe.png", ErrorKind::Read, "could not read: not a regular file", 0},
        {"/dev/zero", ErrorKind::Read, "could not read: not a regular file", 0},
    };
    CompressSettings settings;
    for (const auto& c : cases) {
        const FileOutcome outcome = process_file(c.path, settings);
        EXPECT_EQ(outcome.path, c.path);
        EXPECT_EQ(outcome.status, OutcomeStatus::Failed) << c.path;
        // An assertion that stops the test, because the next line dereferences error.
        ASSERT_TRUE(outcome.error) << c.path;
        EXPECT_EQ(outcome.error->kind, c.kind) << c.path;
        EXPECT_EQ(outcome.error_message(), c.error) << c.path;
        EXPECT_EQ(outcome.method, "") << c.path;
        EXPECT_EQ(outcome.original_size, c.size) << c.path;
        EXPECT_EQ(outcome.output_size, c.size) << c.path;
    }
    // The names are in byte order, where the N of photo.NEF sorts before the h of photo.heic.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"empty.png", "folder.png", "notes.png",
                                                     "photo.NEF", "photo.heic", "pipe.png"}));
}

// Asking for a conversion must not replace the camera RAW error with a different one.
TEST(ProcessFile, RawRefinementHoldsWhenConverting) {
    TempDir dir;
    write_file(dir / "photo.nef", tiff_bytes);
    CompressSettings settings;
    settings.operation = ConvertTo{ImageKind::Png};
    const FileOutcome outcome = process_file(dir / "photo.nef", settings);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, ErrorKind::CameraRaw);
    EXPECT_EQ(outcome.error_message(), raw_message);
    EXPECT_EQ(outcome.original_size, tiff_bytes.size());
}

// Uses the very bytes of the RAW tests under another extension, so the name alone makes the
// difference. An error is still expected here, just not the RAW one.
TEST(ProcessFile, TiffExtensionIsNotRaw) {
    TempDir dir;
    write_file(dir / "scan.tif", tiff_bytes);
    const FileOutcome outcome = process_file(dir / "scan.tif", CompressSettings{});
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->kind, ErrorKind::CameraRaw);
    EXPECT_NE(outcome.error_message(), raw_message);
    EXPECT_EQ(outcome.original_size, tiff_bytes.size());
}

// Kinds without a pipeline are left as they are, with their reason, and
// nothing is written, whatever the output mode.
TEST(ProcessFile, KindsWithoutPipelineAreLeftAsTheyAre) {
    const struct {
        std::string name;
        Bytes bytes;
        ImageKind kind;
        KeptReason reason;
    } files[] = {
        {"picture.bmp", bmp_bytes, ImageKind::Bmp, KeptReason::BmpNotRecompressed},
        {"picture.avif", avif_bytes, ImageKind::Avif, KeptReason::AvifNotRecompressed},
    };
    // Two files times three destinations give six passes. Lossy mode is set in each, so even
    // permission to lose quality must not get these kinds rewritten.
    for (const auto& [name, bytes, kind, reason] : files) {
        for (const Destination& mode :
             {Destination{SuffixedCopy{"-min"}}, Destination{InPlace{}}, Destination{OutDir{}}}) {
            // A new folder for each pass, so the listing below can't pick up files from an earlier
            // one.
            TempDir dir;
            write_file(dir / name, bytes);
            CompressSettings settings;
            settings.output = mode;
            // The OutDir in the list above is empty because the folder it belongs in is created
            // only inside the loop; the real path is filled in here.
            if (auto* out = std::get_if<OutDir>(&settings.output)) out->folder = dir / "out";
            settings.mode = CompressionMode::Lossy;
            const FileOutcome outcome = process_file(dir / name, settings);
            // The text after << is evaluated only when the check fails, so error is dereferenced
            // only when it holds a value.
            EXPECT_FALSE(outcome.error) << name << ": " << *outcome.error;
            EXPECT_EQ(outcome.status, OutcomeStatus::Skipped) << name;
            EXPECT_EQ(outcome.kind, kind) << name;
            EXPECT_EQ(outcome.kept, reason) << name;
            EXPECT_EQ(outcome.method, "") << name;
            EXPECT_EQ(outcome.original_size, bytes.size());
            EXPECT_EQ(outcome.output_size, bytes.size());
            // The single name also rules out a created but empty "out" folder.
            EXPECT_EQ(dir.names(), std::vector<std::string>{name}) << name;
            EXPECT_EQ(test::read_file(dir / name), bytes);
        }
    }
}

// A lossless WebP of noise: a lossy re-encode is far smaller, so the flow has
// a candidate to write.
Bytes noisy_lossless_webp() {
    constexpr int side = 48;
    Bytes rgba(side * side * 4);
    // A fixed seed gives the same image on every run, so sizes can be compared between calls.
    std::uint32_t state = 12345;
    for (auto& b : rgba) {
        // Unsigned arithmetic wraps modulo 2^32, which is what this generator relies on. The top
        // byte is used because the low bits of such a sequence repeat after very few steps; the
        // lowest one has a period of at most 2.
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    std::uint8_t* out = nullptr;
    // The stride is in bytes: 48 pixels of 4 bytes make 192. On failure the encoder returns 0 and
    // leaves out null, so the function returns an empty array, which SetUp checks for.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), side, side, side * 4, &out);
    // The encoder's buffer belongs to the caller and must go back through WebPFree. The returned
    // copy is built before owner is destroyed, so it never refers to freed memory.
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owner(out, &WebPFree);
    return Bytes(out, out + size);
}

// Gives each test a fresh folder with a source of known mode and times, plus settings under which
// a smaller result exists. Tests then change only the setting they are about.
class WrittenResult : public ::testing::Test {
  protected:
    void SetUp() override {
        webp = noisy_lossless_webp();
        ASSERT_FALSE(webp.empty());
        write_file(source, webp);
        ::chmod(source.c_str(), 0640);
        // The first stamp is the access time, the second the modification time. They differ so
        // that a swap would show, and they are set after the write because writing would move
        // them.
        const timespec stamps[2] = {{1'100'000'000, 0}, {1'200'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), stamps, 0), 0);
        settings.mode = CompressionMode::Lossy;
        settings.webp_quality = 10;
    }

    // Must stay declared before source, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir;
    fs::path source = dir / "noise.webp";
    Bytes webp;
    CompressSettings settings;
};

// Leaves settings.output untouched, so it also pins the default destination: a copy beside the
// source with -min before the extension.
TEST_F(WrittenResult, SuffixedCopyCarriesDatesAndPermissions) {
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.status, OutcomeStatus::Compressed);
    EXPECT_EQ(outcome.kind, ImageKind::WebP);
    EXPECT_FALSE(outcome.method.empty());
    EXPECT_EQ(outcome.original_size, webp.size());
    EXPECT_LT(outcome.output_size, outcome.original_size);

    const fs::path result = dir / "noise-min.webp";
    // Asks for the size only. Reading the result's bytes here could move its access time, which is
    // checked below.
    EXPECT_EQ(fs::file_size(result), outcome.output_size);
    EXPECT_EQ(test::read_file(source), webp);
    // The struct keyword is required, since the function of the same name hides the type.
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
    EXPECT_EQ(st.st_atim.tv_sec, 1'100'000'000);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"noise-min.webp", "noise.webp"}));
}

TEST_F(WrittenResult, DatesNotPreserved) {
    settings.preserve_dates = false;
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "noise-min.webp").c_str(), &st), 0);
    // The copy keeps the time of its own write, which is later than the old stamp given to the
    // source.
    EXPECT_GT(st.st_mtim.tv_sec, 1'200'000'000);
}

TEST_F(WrittenResult, WriteFailureKeepsTheOriginal) {
    // A regular file stands where a parent folder is needed, so creating "out" below it fails with
    // "Not a directory". Unlike a read-only folder, this also fails when the tests run as root.
    write_file(dir / "blocker", "x");
    settings.output = OutDir{dir / "blocker" / "out"};
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, ErrorKind::Write);
    EXPECT_EQ(outcome.error_message(), "could not write: Not a directory");
    // Compression had a result by then, yet a failed write must report no method and the original
    // size twice, as if nothing had been compressed.
    EXPECT_EQ(outcome.method, "");
    EXPECT_EQ(outcome.original_size, webp.size());
    EXPECT_EQ(outcome.output_size, webp.size());
    EXPECT_EQ(test::read_file(source), webp);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"blocker", "noise.webp"}));
}

TEST_F(WrittenResult, InPlaceReplacesTheSource) {
    settings.output = InPlace{};
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(fs::file_size(source), outcome.output_size);
    // A single name means the replacement left neither a temporary file nor a suffixed copy.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"noise.webp"});
}

// Runs `change` on the source once its result is ready and before it is
// written, exactly where a user's save or delete would race the batch.
class ChangeBeforeWrite {
  public:
    // The installed lambda captures nothing and finds the change through the static action(), so
    // the change is stored before the hook that calls it is set.
    explicit ChangeBeforeWrite(std::function<void(const fs::path&)> change) {
        action() = std::move(change);
        set_before_write_hook([](const fs::path& source) {
            if (action()) action()(source);
        });
    }
    // A copy's destructor would remove the hook while the first object still counts on it.
    ChangeBeforeWrite(const ChangeBeforeWrite&) = delete;
    ChangeBeforeWrite& operator=(const ChangeBeforeWrite&) = delete;
    // Takes the hook away before clearing the change, and so keeps later process_file calls in
    // this program undisturbed.
    ~ChangeBeforeWrite() {
        set_before_write_hook(nullptr);
        action() = nullptr;
    }

  private:
    // One slot shared by all instances, so only one may be alive at a time: a second would
    // overwrite the first one's change and, on destruction, clear it.
    static std::function<void(const fs::path&)>& action() {
        static std::function<void(const fs::path&)> stored;
        return stored;
    }
};

// Whatever happens to the source between compression and write, the result must be dropped: a
// newer version is not overwritten, and a deleted file comes back neither in place nor as a copy
// or conversion.
TEST_F(WrittenResult, SourceChangedOrRemovedBeforeTheWrite) {
    const Bytes saved = bytes_of("a version saved while the old one was compressed");
    // Puts a different file under the old name, whereas overwrite below keeps the same file and
    // replaces its contents. Both ways of saving have to be noticed.
    const auto save_by_rename = [&](const fs::path& p) {
        write_file(p.parent_path() / "editor.tmp", saved);
        fs::rename(p.parent_path() / "editor.tmp", p);
    };
    const auto overwrite = [&](const fs::path& p) { write_file(p, saved); };
    // Moves only the times. The contents stay equal to webp, and the row using it still expects
    // SourceChanged.
    const auto touch = [](const fs::path& p) {
        const timespec stamps[2] = {{1'300'000'000, 0}, {1'300'000'000, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), stamps, 0);
    };
    const auto remove = [](const fs::path& p) { fs::remove(p); };
    struct Case {
        const char* name;
        Operation operation;
        Destination output;
        std::function<void(const fs::path&)> change;
        ErrorKind error;
        std::optional<Bytes> source_after; // none: the source stays gone
        std::vector<std::string> names;
    };
    const ErrorKind changed = ErrorKind::SourceChanged;
    const ErrorKind removed = ErrorKind::SourceRemoved;
    const std::vector<Case> cases = {
        {"in place, saved by rename",
         Compress{},
         InPlace{},
         save_by_rename,
         changed,
         saved,
         {"noise.webp"}},
        {"in place, overwritten", Compress{}, InPlace{}, overwrite, changed, saved, {"noise.webp"}},
        {"in place, same bytes with a new date",
         Compress{},
         InPlace{},
         touch,
         changed,
         webp,
         {"noise.webp"}},
        {"in place, deleted", Compress{}, InPlace{}, remove, removed, std::nullopt, {}},
        {"suffixed copy, deleted", Compress{}, SuffixedCopy{}, remove, removed, std::nullopt, {}},
        {"out-dir, deleted", Compress{}, OutDir{dir / "out"}, remove, removed, std::nullopt, {}},
        {"conversion, deleted",
         ConvertTo{ImageKind::Png},
         SuffixedCopy{},
         remove,
         removed,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores what the previous row changed or deleted. This also discards the fixture's old
        // stamps, so the touch row moves a current time to 1'300'000'000.
        write_file(source, webp);
        settings.operation = c.operation;
        settings.output = c.output;
        // The lambda limits racer to this one call: the outcome is built first, then the
        // destructor removes the hook, before the checks begin.
        const FileOutcome outcome = [&] {
            ChangeBeforeWrite racer(c.change);
            return process_file(source, settings);
        }();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind, c.error);
        EXPECT_EQ(outcome.error_message(),
                  c.error == changed ? source_changed_message : source_removed_message);
        if (c.source_after) {
            EXPECT_EQ(test::read_file(source), *c.source_after);
        } else {
            EXPECT_FALSE(fs::exists(source));
        }
        // In-place rows already list noise.webp and get it a second time here, so sorting and
        // unique reduce the pair to one. Rows with a deleted source keep their empty list.
        std::vector<std::string> names = c.names;
        if (c.source_after) names.push_back("noise.webp");
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        EXPECT_EQ(dir.names(), names);
        if (fs::exists(dir / "out")) {
            EXPECT_TRUE(dir.names(dir / "out").empty());
            fs::remove_all(dir / "out");
        }
    }
}

TEST_F(WrittenResult, InPlaceWritesThroughALinkArgument) {
    fs::create_directories(dir / "links");
    // A relative target is resolved from the link's own folder, so ../noise.webp leads from links
    // back to the source.
    fs::create_symlink("../noise.webp", dir / "links" / "noise.webp");
    settings.output = InPlace{};
    const FileOutcome outcome = process_file(dir / "links" / "noise.webp", settings);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    // Renaming a new file onto the path as given would have turned the link into a regular file.
    // The link must survive while the file it points to shrinks.
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "noise.webp"));
    EXPECT_EQ(fs::file_size(source), outcome.output_size);
    EXPECT_LT(outcome.output_size, webp.size());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"links", "noise.webp"}));
    EXPECT_EQ(dir.names(dir / "links"), std::vector<std::string>{"noise.webp"});
}

// Replacing one name of a shared file would leave the other name with the old contents, so
// in-place work is refused. The 2 in the message counts source and other-name.webp.
TEST_F(WrittenResult, InPlaceLeavesAFileWithSeveralHardLinks) {
    fs::create_hard_link(source, dir / "other-name.webp");
    settings.output = InPlace{};
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, ErrorKind::HardLinks);
    EXPECT_EQ(outcome.error_message(),
              "has 2 hard links; left as it is (compress a copy with --out-dir)");
    EXPECT_EQ(test::read_file(source), webp);
    // Still 2, so both names continue to refer to the same file.
    EXPECT_EQ(fs::hard_link_count(source), 2u);
    // A copy elsewhere splits nothing.
    settings.output = OutDir{dir / "out"};
    const FileOutcome copied = process_file(source, settings);
    EXPECT_FALSE(copied.error) << *copied.error;
}

TEST_F(WrittenResult, InPlaceKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    // Plain numbers suffice for chown; no such user or group has to exist. A file newly created by
    // root would not get them by itself, so finding them afterwards shows they were carried over.
    constexpr uid_t owner = 4321;
    constexpr gid_t group = 8765;
    ASSERT_EQ(::chown(source.c_str(), owner, group), 0);
    // Differs from the fixture's 0640, so the mode check below can't pass on a value left from
    // SetUp.
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    settings.output = InPlace{};
    const FileOutcome outcome = process_file(source, settings);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(outcome.output_size));
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Files processed at once on plain threads, all writing into one folder.
TEST(ProcessFile, ConcurrentFilesShareNothing) {
    TempDir dir;
    const Bytes webp = noisy_lossless_webp();
    constexpr int files = 8;
    for (int i = 0; i < files; ++i) write_file(dir / (std::to_string(i) + ".webp"), webp);
    CompressSettings settings;
    settings.mode = CompressionMode::Lossy;
    settings.webp_quality = 10;
    // Sized before any thread starts: each thread assigns its own element, and the vector never
    // reallocates under them.
    std::vector<FileOutcome> outcomes(files);
    std::vector<std::thread> workers;
    for (int i = 0; i < files; ++i) {
        // i is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, i] {
            outcomes[static_cast<std::size_t>(i)] =
                process_file(dir / (std::to_string(i) + ".webp"), settings);
        });
    }
    // Must come before outcomes is read, and before workers is destroyed, as destroying a joinable
    // thread ends the program.
    for (auto& w : workers) w.join();
    for (const auto& o : outcomes) {
        ASSERT_FALSE(o.error) << *o.error;
        // Identical input and settings must give identical sizes, so a difference would point to
        // state leaking between threads.
        EXPECT_EQ(o.output_size, outcomes[0].output_size);
    }
    // Eight sources and eight results make 16 names; a lost or extra file changes the count.
    EXPECT_EQ(dir.names().size(), static_cast<std::size_t>(2 * files));
    // rfind with position 0 matches only at the start of the name, so it returns 0 exactly for
    // names with this prefix.
    for (const auto& name : dir.names()) EXPECT_NE(name.rfind(".crunchwell-", 0), 0u) << name;
}

// Flat grey is enough here, because the test using it depends on the lossy coding and not on how
// far the file could shrink.
Bytes lossy_webp() {
    constexpr int side = 16;
    const Bytes rgb(side * side * 3, 0x80);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), side, side, side * 3, 50, &out);
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owner(out, &WebPFree);
    return Bytes(out, out + size);
}

// A file left as it is says why; the report line is the same for all of them.
TEST(ProcessFile, LeftAsItIsSaysWhy) {
    const std::string svg_script = "<svg xmlns='http://www.w3.org/2000/svg'><script/></svg>";
    // In UTF-8 the byte 0xe9 opens a three-byte sequence, but a < follows it, so the text is
    // invalid.
    const std::string svg_latin1 =
        "<svg xmlns='http://www.w3.org/2000/svg'><text>\xe9</text></svg>";
    // Header of an icon with two entries.
    const Bytes two_icons = {0, 0, 1, 0, 2, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        Bytes bytes;
        ImageKind kind;
        KeptReason reason;
    } cases[] = {
        {"a.webp", test::animated_webp(), ImageKind::WebP, KeptReason::AnimatedWebp},
        {"l.webp", lossy_webp(), ImageKind::WebP, KeptReason::LossyWebpNeedsLossy},
        {"s.svg", bytes_of(svg_script), ImageKind::Svg, KeptReason::SvgActiveContent},
        {"t.svg", bytes_of(svg_latin1), ImageKind::Svg, KeptReason::SvgNotUtf8},
        {"i.ico", two_icons, ImageKind::Ico, KeptReason::MultiSizeIcon},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / c.name, c.bytes);
        // The default settings matter for l.webp: its expected reason is that a lossy WebP needs
        // lossy mode, which the fixture above has to switch on explicitly.
        const FileOutcome outcome = process_file(dir / c.name, CompressSettings{});
        ASSERT_FALSE(outcome.error) << c.name << ": " << *outcome.error;
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.status, OutcomeStatus::Skipped) << c.name;
        EXPECT_EQ(outcome.kept, c.reason) << c.name;
        EXPECT_EQ(dir.names(), std::vector<std::string>{c.name});
    }
}

TEST(ProcessFile, PipelineErrorIsPassedOn) {
    TempDir dir;
    // A WebP container whose image data is garbage.
    const std::string_view header("RIFF\x1a\0\0\0WEBPVP8L\x0e\0\0\0", 20);
    // The lengths add up: 20 header bytes and 14 of payload make 34, RIFF counts 26 after its
    // first 8, and the chunk says 14. The header therefore identifies a WebP, and only the 0x55
    // payload is at fault.
    Bytes broken(34, 0x55);
    std::copy(header.begin(), header.end(), broken.begin());
    write_file(dir / "broken.webp", broken);
    const FileOutcome outcome = process_file(dir / "broken.webp", CompressSettings{});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, ErrorKind::Compress);
    // The kind found from the header is kept even though compression failed.
    EXPECT_EQ(outcome.kind, ImageKind::WebP);
    EXPECT_FALSE(outcome.error_message().empty());
    EXPECT_EQ(outcome.method, "");
    EXPECT_EQ(outcome.original_size, broken.size());
    EXPECT_EQ(outcome.output_size, broken.size());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"broken.webp"});
}

TEST(ProcessFile, CapturesSourceTimesThroughLinks) {
    TempDir dir;
    write_file(dir / "photo.png", "x");
    // 999'999'999 is the largest valid nanosecond value and 250 is below a microsecond, so
    // rounding to seconds or microseconds would be caught.
    const timespec stamps[2] = {{1'100'000'000, 250}, {1'300'000'000, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "photo.png").c_str(), stamps, 0), 0);
    fs::create_symlink(dir / "photo.png", dir / "link.png");

    // Both paths must give the same times: those of the link itself would differ from the stamps
    // set on its target.
    for (const fs::path& p : {dir / "photo.png", dir / "link.png"}) {
        const auto times = capture_source_times(p);
        ASSERT_TRUE(times) << p;
        EXPECT_EQ(times->accessed, (SourceTimes::timespec_value{1'100'000'000, 250}));
        EXPECT_EQ(times->modified, (SourceTimes::timespec_value{1'300'000'000, 999'999'999}));
    }
    EXPECT_FALSE(capture_source_times(dir / "missing.png"));
}

// Each kind takes over only its own settings and leaves the rest at the defaults. The JPEG options
// get quality 55, for instance, but not the 42 meant for WebP.
TEST(ProcessFile, LossyOptionsPerKind) {
    CompressSettings settings;
    settings.mode = CompressionMode::Lossy;
    settings.png_max_colors = 16;
    settings.dither = 0.25f;
    settings.jpeg_quality = 55;
    settings.webp_quality = 42;

    const LossyOptions defaults;
    auto jpeg = lossy_options_for(ImageKind::Jpeg, settings);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->jpeg_quality, 55);
    EXPECT_EQ(jpeg->jpeg_subsampling, ChromaSubsampling::S420);
    EXPECT_EQ(jpeg->png_max_colors, defaults.png_max_colors);
    EXPECT_EQ(jpeg->dither, defaults.dither);
    EXPECT_EQ(jpeg->webp_quality, defaults.webp_quality);

    auto png = lossy_options_for(ImageKind::Png, settings);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->png_max_colors, 16);
    // 0.25 has an exact binary form, so comparing floats with == is sound here.
    EXPECT_EQ(png->dither, 0.25f);
    EXPECT_EQ(png->jpeg_quality, defaults.jpeg_quality);
    EXPECT_EQ(png->webp_quality, defaults.webp_quality);

    auto webp = lossy_options_for(ImageKind::WebP, settings);
    ASSERT_TRUE(webp);
    EXPECT_EQ(webp->webp_quality, 42);
    EXPECT_EQ(webp->webp_method, 6);
    EXPECT_EQ(webp->webp_alpha_quality, 100);
    EXPECT_EQ(webp->jpeg_quality, defaults.jpeg_quality);
    EXPECT_EQ(webp->png_max_colors, defaults.png_max_colors);

    // These kinds get no lossy options even in lossy mode, and below, lossless mode withholds them
    // from the kinds that otherwise do.
    for (ImageKind kind : {ImageKind::Gif, ImageKind::Svg, ImageKind::Tiff, ImageKind::Ico}) {
        EXPECT_FALSE(lossy_options_for(kind, settings)) << kind_name(kind);
    }
    settings.mode = CompressionMode::Lossless;
    for (ImageKind kind : {ImageKind::Jpeg, ImageKind::Png, ImageKind::WebP}) {
        EXPECT_FALSE(lossy_options_for(kind, settings)) << kind_name(kind);
    }
}

TEST(ProcessFile, ChooseBest) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::optional<std::string> winner;
    };
    // The smallest non-empty candidate wins, and the earliest one on a tie. For {9, 2, 7, 2} the
    // minimum 2 first appears at index 1, giving c1; for {0, 4} the empty entry is passed over,
    // again giving c1.
    const std::vector<Case> cases = {
        {{}, std::nullopt}, {{0}, std::nullopt}, {{0, 0}, std::nullopt}, {{7}, "c0"},
        {{5, 5}, "c0"},     {{5, 3, 3}, "c1"},   {{0, 4}, "c1"},         {{9, 2, 7, 2}, "c1"},
        {{4, 0, 9}, "c0"},  {{9, 8, 7}, "c2"},
    };
    for (const auto& c : cases) {
        Candidates list;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            list.push_back({std::string("c").append(std::to_string(i)), Bytes(c.sizes[i], 0xAB)});
        }
        const auto best = choose_best(list);
        // choose_best also empties the caller's list, whether or not there is a winner.
        EXPECT_TRUE(list.empty());
        ASSERT_EQ(best.has_value(), c.winner.has_value()) << ::testing::PrintToString(c.sizes);
        if (best) {
            EXPECT_EQ(best->method, *c.winner) << ::testing::PrintToString(c.sizes);
            // Dropping the c leaves the index, so c1 leads to sizes[1]; this checks that the bytes
            // belong to the method reported.
            const std::size_t index = std::stoul(best->method.substr(1));
            EXPECT_EQ(best->bytes.size(), c.sizes[index]);
        }
    }
}

TEST(ProcessFile, OnlyAStrictlySmallerResultIsWritten) {
    // Each row holds candidate sizes, the original size and whether a result is expected. {12, 9}
    // against 10 yields 9 and passes, {11, 10} only ties at 10 and is rejected, and an empty
    // candidate never counts as smaller.
    const std::vector<std::tuple<std::vector<std::size_t>, std::uint64_t, bool>> cases = {
        {{10}, 10, false},   {{11, 10}, 10, false}, {{9}, 10, true},
        {{12, 9}, 10, true}, {{0}, 10, false},      {{}, 0, false},
    };
    for (const auto& [sizes, original, written] : cases) {
        Candidates list;
        for (auto size : sizes) list.push_back({"c", Bytes(size, 1)});
        EXPECT_EQ(smaller_candidate(list, original).has_value(), written)
            << ::testing::PrintToString(sizes) << " against " << original;
    }
}

} // namespace
} // namespace crunchwell
