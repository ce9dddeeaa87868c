/*
 * Tests how output files are named, planned and written, mostly against a real file system. They
 * run from pure name helpers, through plan_output_path, which turns a source, a destination kind
 * and a collision policy into a path or an error, to write_atomically, which puts bytes at a path,
 * and write_output, which is checked for the joint result. Listing a temporary folder afterwards
 * shows whether a stray file was left. Error messages are compared as exact text, so rewording one
 * breaks tests here. The umask and the current folder belong to the whole process, so tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string refusal =
    "output path equals the source file; refusing to overwrite the original";

// Takes no terminating zero along, so bytes_of("new") is three bytes and can be compared directly
// with a file's contents.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a file left at
// 04755 would not pass for 0755. stat follows links, so a link reports its target's mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Restores the process umask when a test ends.
class UmaskGuard {
  public:
    // umask sets the new mask and returns the former one in the same call, which is what the
    // destructor needs.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST(Output, SuffixedName) {
    // The suffix goes before the last dot of the file name, and a dot that starts the name does
    // not count as that dot: ".hidden" is all stem, while "..dots" splits into "." and ".dots".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"photo.jpg", "-min", "photo-min.jpg"},
        {"archive.tar.png", "-min", "archive.tar-min.png"},
        {"README", "-min", "README-min"},
        {".hidden", "-min", ".hidden-min"},
        {"name.", "-min", "name-min."},
        {"dir/sub/photo.jpg", "-min", "dir/sub/photo-min.jpg"},
        {"/abs/photo.jpg", "_small", "/abs/photo_small.jpg"},
        {"./photo.jpg", "-min", "./photo-min.jpg"},
        {"photo.jpg", "", "photo.jpg"},
        {"..dots", "-min", ".-min.dots"},
        // Names that are not UTF-8 keep their own bytes, so two of them never
        // share a copy.
        {"\xFF\xFE.png", "-min", "\xFF\xFE-min.png"},
        {"\xFF\xFD.png", "-min", "\xFF\xFD-min.png"},
        {"photo.\xFF", "-min", "photo-min.\xFF"},
        {"d\xE9j\xE0/caf\xE9.jpg", "-min", "d\xE9j\xE0/caf\xE9-min.jpg"},
    };
    for (const auto& [source, suffix, expected] : cases) {
        EXPECT_EQ(suffixed_name(source, suffix), fs::path(expected)) << source;
    }
    // A path that names no file has no copy name to make up.
    EXPECT_EQ(suffixed_name("dir/..", "-min"), std::nullopt);
    EXPECT_EQ(suffixed_name("/", "-min"), std::nullopt);
}

// Trailing slashes and "/." are looked past to reach the last real name, where fs::path::filename
// alone would give an empty name or ".". Paths ending in "..", the root and the empty path yield
// no name.
TEST(Output, FileNameOf) {
    EXPECT_EQ(file_name_of("a/b.png"), fs::path("b.png"));
    EXPECT_EQ(file_name_of("a/b.png/"), fs::path("b.png"));
    EXPECT_EQ(file_name_of("a/b.png/."), fs::path("b.png"));
    EXPECT_EQ(file_name_of("a/.."), std::nullopt);
    EXPECT_EQ(file_name_of("/"), std::nullopt);
    EXPECT_EQ(file_name_of("."), std::nullopt);
    EXPECT_EQ(file_name_of(""), std::nullopt);
}

class Planning : public ::testing::Test {
  protected:
    TempDir dir;
    // Its initializer uses dir, and members are initialized in declaration order, so dir has to
    // stay declared first.
    fs::path source = dir / "photo.jpg";
    void SetUp() override { write_file(source, "source"); }
};

TEST_F(Planning, OverwriteTakesTheSuffixedNameEvenWhenTaken) {
    write_file(dir / "photo-min.jpg", "old");
    auto planned = plan_output_path(source, SuffixedCopy{"-min"}, CollisionPolicy::Overwrite);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, dir / "photo-min.jpg");
}

// The plain suffixed name is tried first, then numbers from 1 placed between suffix and extension.
// With photo-min.jpg and photo-min1.jpg taken, the first free name is photo-min2.jpg.
TEST_F(Planning, KeepBothNumbersPastTakenNames) {
    write_file(dir / "photo-min.jpg", "x");
    write_file(dir / "photo-min1.jpg", "x");
    auto planned = plan_output_path(source, SuffixedCopy{"-min"}, CollisionPolicy::KeepBoth);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, dir / "photo-min2.jpg");

    // A dangling link is someone's entry too: keep-both passes it by.
    fs::create_symlink(dir / "missing", dir / "photo-min2.jpg");
    // A check that follows links, as fs::exists does, would call photo-min2.jpg free because its
    // target is missing. Reaching 3 requires looking at the entry itself.
    planned = plan_output_path(source, SuffixedCopy{"-min"}, CollisionPolicy::KeepBoth);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, dir / "photo-min3.jpg");
}

// With no suffix the copy's name is the source's own. Overwrite must refuse that, while KeepBoth
// treats the source as one more taken name and moves on to photo1.jpg.
TEST_F(Planning, EmptySuffix) {
    auto planned = plan_output_path(source, SuffixedCopy{""}, CollisionPolicy::Overwrite);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), refusal);

    planned = plan_output_path(source, SuffixedCopy{""}, CollisionPolicy::KeepBoth);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, dir / "photo1.jpg");
}

TEST_F(Planning, OutDirThatIsTheSourceFolderIsRefused) {
    fs::create_directory(dir / "other");
    // One folder under three spellings, so comparing path text is not enough to detect the source.
    // The folder "other" has to exist for "other/.." to resolve.
    for (const fs::path& folder : {dir.path(), dir / "other" / "..", fs::path(dir / ".")}) {
        auto planned = plan_output_path(source, OutDir{folder}, CollisionPolicy::Overwrite);
        ASSERT_FALSE(planned) << folder;
        EXPECT_EQ(planned.error(), refusal);
    }
}

TEST_F(Planning, OutDirIsCreatedSeveralLevelsDeep) {
    // None of the three levels exists yet, so planning itself has to create them. The new folder
    // is empty, so even KeepBoth adds no number.
    const fs::path folder = dir / "out" / "a" / "b";
    auto planned = plan_output_path(source, OutDir{folder}, CollisionPolicy::KeepBoth);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, folder / "photo.jpg");
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(Planning, OutDirThatCannotBeCreated) {
    write_file(dir / "file", "x");
    auto planned =
        plan_output_path(source, OutDir{dir / "file" / "sub"}, CollisionPolicy::Overwrite);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), "Not a directory");
}

TEST_F(Planning, InPlaceIsTheSourceItself) {
    // The source exists, yet KeepBoth does not number the result: the collision policy has no
    // effect in place, nor does the refusal to write over the source.
    auto planned = plan_output_path(source, InPlace{}, CollisionPolicy::KeepBoth);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, source);
}

TEST(Output, SameFile) {
    TempDir dir;
    write_file(dir / "a.png", "x");
    write_file(dir / "b.png", "x");
    fs::create_symlink(dir / "a.png", dir / "link.png");
    EXPECT_TRUE(same_file(dir / "a.png", dir / "link.png"));
    // "sub" does not exist yet, so this path cannot be resolved and the two are compared as
    // written, which differ. Once the folder is created below, the same path leads to a.png and
    // the answer turns true.
    EXPECT_TRUE(same_file(dir / "a.png", dir / "." / "sub" / ".." / "a.png") == false);
    fs::create_directory(dir / "sub");
    EXPECT_TRUE(same_file(dir / "a.png", dir / "." / "sub" / ".." / "a.png"));
    EXPECT_FALSE(same_file(dir / "a.png", dir / "b.png"));
    // When one side does not exist, the paths are compared as given.
    EXPECT_TRUE(same_file(dir / "none" / "x", dir / "none" / "x"));
    EXPECT_FALSE(same_file(dir / "none" / "x", dir / "none" / "y"));
    // Both would read a.png if ".." were folded away as text, so the expected false shows that the
    // fallback comparison does no such folding.
    EXPECT_FALSE(same_file(dir / "a.png", dir / "none" / ".." / "a.png"));
}

TEST(Output, SipHashVectors) {
    // The two words are the key bytes 00 to 0f read in little-endian order, eight to a word.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // Fifteen bytes make one full eight-byte word and a seven-byte tail, so both paths through the
    // hash are covered. The empty message covers the final block alone.
    Bytes message(15);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash(k0, k1, ByteView(message).first(0), 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(k0, k1, message, 2, 4), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash13(k0, k1, ByteView(message).first(0)), 0xabac0158050fc4dcULL);
}

TEST(Output, TemporaryFileNames) {
    // The groups are the process id, a counter and sixteen hex digits, followed by the
    // destination's name.
    const std::regex shape(R"(\.crunchwell-(\d+)-(\d+)-([0-9a-f]{16})-photo-min\.jpg\.tmp)");
    const std::string first = temporary_file_name("photo-min.jpg");
    const std::string second = temporary_file_name("photo-min.jpg");
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_match(first, a, shape)) << first;
    ASSERT_TRUE(std::regex_match(second, b, shape)) << second;
    EXPECT_EQ(a[1].str(), std::to_string(::getpid()));
    // Compared as numbers because text order would put "10" before "9". The growing counter alone
    // keeps names within one process apart.
    EXPECT_LT(std::stoull(a[2].str()), std::stoull(b[2].str()));
    EXPECT_NE(a[3].str(), b[3].str());
}

TEST(WriteAtomically, ReplacesTheDestinationAndLeavesNothingBehind) {
    TempDir dir;
    // The old contents are longer than the new, so writing over them without truncating would
    // leave a tail that the comparison catches.
    write_file(dir / "out.png", "old contents that are longer");
    ASSERT_TRUE(write_atomically(dir / "out.png", bytes_of("new"), std::nullopt));
    EXPECT_EQ(read_file(dir / "out.png"), bytes_of("new"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});

    ASSERT_TRUE(write_atomically(dir / "empty.png", {}, std::nullopt));
    EXPECT_TRUE(fs::exists(dir / "empty.png"));
    EXPECT_EQ(fs::file_size(dir / "empty.png"), 0u);
}

TEST(WriteAtomically, CarriesTheGivenTimes) {
    TempDir dir;
    // The two times differ in both seconds and nanoseconds, so swapping them or dropping the
    // fraction would show.
    SourceTimes times;
    times.accessed = {1'000'000'000, 123'456'789};
    times.modified = {1'200'000'000, 500};
    ASSERT_TRUE(write_atomically(dir / "dated.png", bytes_of("x"), times));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dated.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123'456'789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);

    // Without times the file keeps the time of writing.
    const auto before = ::time(nullptr);
    ASSERT_TRUE(write_atomically(dir / "fresh.png", bytes_of("x"), std::nullopt));
    ASSERT_EQ(::stat((dir / "fresh.png").c_str(), &st), 0);
    // The second of slack allows for file timestamps that lag slightly behind time().
    EXPECT_GE(st.st_mtim.tv_sec, before - 1);
}

TEST(WriteAtomically, GivesExactlyTheRequestedPermissions) {
    TempDir dir;
    // This mask would turn a requested 0664 into 0644 if the mode were only passed to open, so the
    // exact bits have to be set separately. It also fixes the default checked at the end: 0666
    // without 022 is 0644.
    UmaskGuard mask(022);
    for (unsigned perms : {0600u, 0640u, 0664u, 0750u, 0400u}) {
        const fs::path dest = dir / std::to_string(perms);
        ASSERT_TRUE(write_atomically(dest, bytes_of("x"), std::nullopt, perms));
        EXPECT_EQ(mode_of(dest), perms) << std::oct << perms;
    }
    // Only the permission bits are taken.
    ASSERT_TRUE(write_atomically(dir / "setuid", bytes_of("x"), std::nullopt, 04755u));
    EXPECT_EQ(mode_of(dir / "setuid"), 0755u);
    // Without permissions: the default for new files.
    ASSERT_TRUE(write_atomically(dir / "default", bytes_of("x"), std::nullopt));
    EXPECT_EQ(mode_of(dir / "default"), 0644u);
}

TEST(WriteAtomically, FailuresLeaveNothingBehind) {
    TempDir dir;
    write_file(dir / "file", "x");
    struct Case {
        fs::path destination;
        std::string error;
    };
    // The last name is 252 + 4 = 256 bytes, one more than the usual limit of 255.
    const std::vector<Case> cases = {
        {dir / "file" / "out.png", "Not a directory"},
        {dir / "missing" / "out.png", "No such file or directory"},
        {dir / (std::string(252, 'n') + ".png"), "File name too long"},
    };
    for (const auto& c : cases) {
        auto written = write_atomically(c.destination, bytes_of("data"), std::nullopt, 0600u);
        ASSERT_FALSE(written) << c.destination;
        EXPECT_EQ(written.error(), c.error);
        // The list also proves that "missing" was not created: making folders is the planner's
        // work, not the writer's.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"file"});
    }
}

// The temporary file's name is cut to fit, so any name the folder takes can
// be written.
TEST(WriteAtomically, LongestNamesAreWritten) {
    TempDir dir;
    // 251 + 4 = 255 bytes, the longest name common file systems accept, so a temporary name
    // holding all of it plus its own prefix would be too long.
    const std::string name = std::string(251, 'n') + ".png";
    ASSERT_TRUE(write_atomically(dir / name, bytes_of("data"), std::nullopt));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
}

TEST(WriteAtomically, RenameFailureRemovesTheTemporary) {
    TempDir dir;
    // A folder cannot be replaced by a file.
    fs::create_directories(dir / "taken" / "inside");
    // The rename is the last step, so by then the temporary already exists beside the destination
    // and must be removed on failure.
    auto written = write_atomically(dir / "taken", bytes_of("data"), std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
}

// Writes into a folder the process may not write to. Root ignores folder
// permissions, so a forked child drops to an unprivileged user first.
TEST(WriteAtomically, UnwritableFolder) {
    TempDir dir;
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    // The child runs as another user and needs search permission on the outer folder to reach
    // "locked" at all.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0555));
    write_file(folder / "photo-min.png", "old");

    // Reports through a number because a forked child shares only its exit status with the parent;
    // a failed expectation there would be lost. 1 means the write succeeded or gave the wrong
    // error, 2 that the old contents changed.
    auto attempt = [&] {
        auto written = write_atomically(folder / "photo-min.png", bytes_of("new"), std::nullopt);
        if (written || written.error() != "Permission denied") return 1;
        if (read_file(folder / "photo-min.png") != bytes_of("old")) return 2;
        return 0;
    };

    if (::geteuid() != 0) {
        EXPECT_EQ(attempt(), 0);
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, since after setuid the process may no longer change it. _exit
            // skips destructors, so the child does not clean up the folder the parent still uses.
            // Status 77 stands apart from attempt's results and leads to a skip.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
            ::_exit(attempt());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Without write permission on the folder, an ordinary user could not delete the file inside
    // it.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(dir.names(folder), std::vector<std::string>{"photo-min.png"});
}

// Writers on many threads into one folder, some of them replacing the same
// destination: every write lands whole and no temporary is left.
TEST(WriteAtomically, ConcurrentWritersShareAFolder) {
    TempDir dir;
    constexpr int threads = 8;
    constexpr int writes = 25;
    std::vector<std::thread> pool;
    // Each thread touches only its own element and the vector is never resized while they run, so
    // no lock is needed.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The length identifies the writer: thread 3 writes 1003 bytes, all of value 3. A mix
            // of two writers would break that match.
            const Bytes content(1000 + static_cast<std::size_t>(t), static_cast<std::uint8_t>(t));
            for (int i = 0; i < writes; ++i) {
                // Gives every write its own name from 0 to 199; thread 2 at step 5 writes "55".
                const fs::path own = dir / std::to_string(t * writes + i);
                if (!write_atomically(own, content, std::nullopt)) ++failures[t];
                if (!write_atomically(dir / "shared", content, std::nullopt)) ++failures[t];
            }
        });
    }
    for (auto& worker : pool) worker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << t;

    const auto names = dir.names();
    // 8 * 25 = 200 separate files plus "shared" makes 201.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(threads * writes + 1));
    for (const auto& name : names) EXPECT_NE(name.rfind(".crunchwell-", 0), 0u) << name;
    const Bytes shared = read_file(dir / "shared");
    // Must hold before the next line, where subtracting 1000 from a smaller unsigned size would
    // wrap around.
    ASSERT_GE(shared.size(), 1000u);
    EXPECT_EQ(shared, Bytes(shared.size(), static_cast<std::uint8_t>(shared.size() - 1000)));
}

TEST(WriteAtomically, DestinationWithoutFolderGoesToTheCurrentFolder) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    auto written = write_atomically("here.png", bytes_of("x"), std::nullopt);
    // Restored before the assertion, which returns from the test on failure and would leave later
    // tests in the wrong folder.
    fs::current_path(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"here.png"});
}

// Every kind of result carries the source's permission bits.
TEST(WriteOutput, CarriesSourcePermissions) {
    const std::vector<std::pair<Destination, fs::path>> modes = {
        {SuffixedCopy{"-min"}, "photo-min.jpg"},
        {OutDir{"out"}, "out/photo.jpg"},
        {InPlace{}, "photo.jpg"},
    };
    UmaskGuard mask(022);
    for (const auto& [mode, result] : modes) {
        TempDir dir;
        // The table is const and its "out" is relative, so a copy is moved under this round's own
        // temporary folder.
        Destination local = mode;
        if (auto* out = std::get_if<OutDir>(&local)) out->folder = dir / out->folder;
        write_file(dir / "photo.jpg", "original bytes");
        // 0600 differs from the 0644 a new file would get under this mask, so the bits can only
        // have come from the source.
        fs::permissions(dir / "photo.jpg", fs::perms(0600));
        auto written = write_output(dir / "photo.jpg", bytes_of("small"), local,
                                    CollisionPolicy::Overwrite, std::nullopt);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_file(dir / result), bytes_of("small")) << result;
        EXPECT_EQ(mode_of(dir / result), 0600u) << result;
    }
}

TEST(WriteOutput, InPlaceWritesThroughALink) {
    // The target sits in another folder: its temporary file must go there, or
    // the rename would cross into the link's folder.
    TempDir dir;
    write_file(dir / "real" / "target.png", "original");
    fs::permissions(dir / "real" / "target.png", fs::perms(0640));
    fs::create_directories(dir / "links");
    // A relative target is resolved from the folder holding the link, not from the current one.
    fs::create_symlink("../real/target.png", dir / "links" / "link.png");
    auto written = write_output(dir / "links" / "link.png", bytes_of("result"), InPlace{},
                                CollisionPolicy::Overwrite, std::nullopt);
    ASSERT_TRUE(written) << written.error();
    // Renaming onto the link's own path would replace the link with a plain file, so the link must
    // be resolved before writing.
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "link.png"));
    EXPECT_EQ(fs::read_symlink(dir / "links" / "link.png"), "../real/target.png");
    EXPECT_EQ(read_file(dir / "real" / "target.png"), bytes_of("result"));
    EXPECT_EQ(mode_of(dir / "real" / "target.png"), 0640u);
    EXPECT_EQ(dir.names(dir / "links"), std::vector<std::string>{"link.png"});
    EXPECT_EQ(dir.names(dir / "real"), std::vector<std::string>{"target.png"});
}

TEST(WriteOutput, PlanningErrorWritesNothing) {
    TempDir dir;
    write_file(dir / "photo.jpg", "original");
    // An empty suffix with Overwrite plans the source itself, and the refusal has to come back
    // before any byte is written.
    auto written = write_output(dir / "photo.jpg", bytes_of("x"), SuffixedCopy{""},
                                CollisionPolicy::Overwrite, std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), refusal);
    EXPECT_EQ(read_file(dir / "photo.jpg"), bytes_of("original"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"photo.jpg"});
}

} // namespace
} // namespace crunchwell
