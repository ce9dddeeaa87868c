/*
 * Runs run_batch over small files in temporary folders and checks what it reports: inputs refused
 * because their outputs would collide, the order of the notices, the sums in the totals, and how a
 * stop request ends the run. A reporter that stores its callbacks links the batch to the
 * assertions: a test builds a request, runs it to the end, and only then reads the stored
 * outcomes, events and totals. The ten-byte BMP stub comes out unchanged, so original and final
 * byte counts can be checked against the same sum.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/bmp.h"
#include "crunchwell/batch.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Stores what the batch reports for later checks. The callbacks take the mutex because a batch may
// use several threads; the tests read the fields without it, after run_batch has returned.
class RecordingReporter : public BatchReporter {
  public:
    void file_started(const fs::path& path) override {
        std::lock_guard lock(mutex);
        // Events carry only the file name, not the folder, so a test that compares them needs
        // names that differ.
        events.push_back(std::string("start ").append(path.filename().string()));
    }
    void file_finished(const FileOutcome& outcome) override {
        std::lock_guard lock(mutex);
        events.push_back(std::string("finish ").append(outcome.path.filename().string()));
        outcomes.push_back(outcome);
    }
    void batch_finished(const BatchTotals& t) override {
        std::lock_guard lock(mutex);
        totals = t;
        // Counted rather than flagged, so that a second call would show up as 2.
        ++finished_batches;
    }

    // Matches the path as it was spelled in the request, so "a/../q.ico" is not found as "q.ico".
    // A miss marks the test as failed and falls back to the first outcome, since a reference has
    // to be returned.
    const FileOutcome& outcome_for(const fs::path& path) const {
        for (const auto& o : outcomes) {
            if (o.path == path) return o;
        }
        ADD_FAILURE() << "no outcome for " << path;
        return outcomes.front();
    }

    // Public, so that derived reporters can guard their own fields with the same lock.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<FileOutcome> outcomes;
    BatchTotals totals;
    int finished_batches = 0;
};

// Already optimal without any pipeline.
const Bytes bmp = {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8};

// Two of the three inputs would both become out/x.bmp. Both are refused, not just the later one,
// while y.bmp goes through.
TEST(RunBatch, RepeatedNamesInOutDirAreRefused) {
    TempDir dir;
    write_file(dir / "a" / "x.bmp", bmp);
    write_file(dir / "b" / "x.bmp", bmp);
    write_file(dir / "c" / "y.bmp", bmp);
    BatchRequest request;
    request.files = {dir / "a" / "x.bmp", dir / "b" / "x.bmp", dir / "c" / "y.bmp"};
    request.settings.output = OutDir{dir / "out"};
    RecordingReporter reporter;
    run_batch(request, reporter);

    ASSERT_EQ(reporter.outcomes.size(), 3u);
    for (const auto& path : {dir / "a" / "x.bmp", dir / "b" / "x.bmp"}) {
        const auto& refused = reporter.outcome_for(path);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->kind, ErrorKind::DuplicateOutput);
        EXPECT_EQ(refused.error_message(), duplicate_out_dir_message);
        EXPECT_EQ(refused.method, "");
        // Refused, yet still reported as what it is.
        EXPECT_EQ(refused.kind, ImageKind::Bmp);
        // A refused file counts the same size before and after, so it claims no saving: the totals
        // below come to 3 * 10 = 30 bytes on both sides even though two files failed.
        EXPECT_EQ(refused.original_size, bmp.size());
        EXPECT_EQ(refused.output_size, bmp.size());
    }
    EXPECT_TRUE(reporter.outcome_for(dir / "c" / "y.bmp").unchanged());
    EXPECT_EQ(reporter.finished_batches, 1);
    EXPECT_EQ(reporter.totals.files, 3u);
    EXPECT_EQ(reporter.totals.original_bytes, 3 * bmp.size());
    EXPECT_EQ(reporter.totals.final_bytes, 3 * bmp.size());
    EXPECT_EQ(reporter.totals.failed, 2u);
    EXPECT_EQ(reporter.totals.unchanged, 1u);
}

// First x.bmp and X.bmp go to one output folder and must count as two names. Then two files both
// called x.bmp run in the modes without an output folder, where equal names in different source
// folders must not clash.
TEST(RunBatch, NamesAreComparedExactlyAndOnlyForOutDir) {
    TempDir dir;
    write_file(dir / "a" / "x.bmp", bmp);
    write_file(dir / "b" / "X.bmp", bmp);
    write_file(dir / "b" / "x.bmp", bmp);

    BatchRequest request;
    request.files = {dir / "a" / "x.bmp", dir / "b" / "X.bmp"};
    request.settings.output = OutDir{dir / "out"};
    RecordingReporter case_differs;
    run_batch(request, case_differs);
    for (const auto& o : case_differs.outcomes) EXPECT_FALSE(o.error) << o.path;

    // The request is reused with its files and output replaced; the fresh reporter keeps outcomes
    // of the earlier runs out of the count.
    for (const Destination& mode : {Destination{SuffixedCopy{}}, Destination{InPlace{}}}) {
        request.files = {dir / "a" / "x.bmp", dir / "b" / "x.bmp"};
        request.settings.output = mode;
        RecordingReporter reporter;
        run_batch(request, reporter);
        ASSERT_EQ(reporter.outcomes.size(), 2u);
        for (const auto& o : reporter.outcomes) EXPECT_FALSE(o.error) << o.path;
    }
}

// The first six inputs form three colliding pairs, for p, q and r. The last two share the name s
// but lie in different folders, so they must both be converted.
TEST(RunBatch, ConversionsToOneOutputNameAreRefused) {
    TempDir dir;
    // The same BMP bytes go under each name, including the .ico and .webp ones. That is why the
    // refused files are expected to be reported as Bmp: the kind follows the content, not the
    // extension.
    const Bytes image = *bmp_encode(RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}});
    // Two sources of one folder, the same source folder spelled another way, and
    // an input that another input's result would replace.
    for (const char* name :
         {"p.bmp", "p.ico", "q.bmp", "q.ico", "r.bmp", "r.webp", "a/s.bmp", "b/s.ico"})
        write_file(dir / name, image);
    BatchRequest request;
    // The order matters, as the checks below go by index: 0 to 5 must be refused, 6 and 7
    // converted. "a/../q.ico" names the same folder as q.bmp, so comparing paths as plain text
    // would miss that pair.
    request.files = {dir / "p.bmp", dir / "p.ico",  dir / "q.bmp",       dir / "a" / ".." / "q.ico",
                     dir / "r.bmp", dir / "r.webp", dir / "a" / "s.bmp", dir / "b" / "s.ico"};
    request.settings.operation = ConvertTo{ImageKind::WebP};
    RecordingReporter reporter;
    run_batch(request, reporter);

    for (std::size_t i = 0; i < 6; ++i) {
        const auto& refused = reporter.outcome_for(request.files[i]);
        ASSERT_TRUE(refused.error) << request.files[i];
        EXPECT_EQ(refused.error->kind, ErrorKind::DuplicateConverted) << request.files[i];
        EXPECT_EQ(refused.error_message(), duplicate_converted_message) << request.files[i];
        EXPECT_EQ(refused.kind, ImageKind::Bmp) << request.files[i];
        EXPECT_EQ(refused.original_size, image.size());
    }
    // r.webp is left out here because it is an input and must exist; the next check makes sure
    // that its bytes are still the ones written at the start.
    for (const char* name : {"p.webp", "q.webp"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_EQ(test::read_file(dir / "r.webp"), image) << "an input was replaced";
    for (std::size_t i = 6; i < 8; ++i)
        EXPECT_EQ(reporter.outcome_for(request.files[i]).method, "convert:webp");
}

// Compares the complete event list, so a second file starting before the first has finished fails
// as well as a wrong order. The 24 files give 48 events, and f10 comes after f9 because the order
// is that of the request, not of sorted names.
TEST(RunBatch, OneThreadRunsFilesInInputOrder) {
    TempDir dir;
    BatchRequest request;
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) {
        const std::string name = std::string("f").append(std::to_string(i)).append(".bmp");
        write_file(dir / name, bmp);
        request.files.push_back(dir / name);
        expected.push_back("start " + name);
        expected.push_back("finish " + name);
    }
    request.threads = 1;
    RecordingReporter reporter;
    run_batch(request, reporter);
    EXPECT_EQ(reporter.events, expected);
}

// A slow first file must not let the quick ones behind it report first, or
// two runs of one batch print their lines in different orders.
TEST(RunBatch, ManyWorkersReportInInputOrder) {
    TempDir dir;
    BatchRequest request;
    request.files.push_back(fs::path(CRUNCHWELL_FIXTURES) / "cli" / "bloated.png");
    for (int i = 0; i < 30; ++i) {
        const fs::path p = dir / std::string("f").append(std::to_string(i)).append(".bmp");
        write_file(p, bmp);
        request.files.push_back(p);
    }
    // The PNG is the fixture itself, not a copy in the temporary folder, so the run must not write
    // its result.
    request.settings.dry_run = true;
    request.threads = 4;
    // Adds a record of file_completed, the notice that may come in any order, next to the ordered
    // ones the base class stores.
    struct Completions : RecordingReporter {
        void file_completed(const FileOutcome& outcome) override {
            std::lock_guard lock(mutex);
            completed.push_back(outcome.path);
        }
        std::vector<fs::path> completed;
    } reporter;
    run_batch(request, reporter);
    // Stops the test on a wrong count, since the loop below indexes both lists together.
    ASSERT_EQ(reporter.outcomes.size(), request.files.size());
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        EXPECT_EQ(reporter.outcomes[i].path, request.files[i]) << i;
    }
    // The unordered notice still comes once per file, as each is done.
    EXPECT_EQ(reporter.completed.size(), request.files.size());
    EXPECT_EQ(reporter.totals.compressed, 1u);
    EXPECT_EQ(reporter.totals.unchanged, 30u);
}

// Mixes 40 stubs of growing size with a file that is no image and one that does not exist, then
// repeats the batch with different thread counts. Each run must give 42 outcomes, 84 events and
// the same sums.
TEST(RunBatch, EveryFileReportedOnceAndTotalsSumAllOutcomes) {
    TempDir dir;
    BatchRequest request;
    std::uint64_t expected_bytes = 0;
    for (int i = 0; i < 40; ++i) {
        const fs::path p = dir / std::string("f").append(std::to_string(i)).append(".bmp");
        Bytes content = bmp;
        // Each file gets its own length, 10 to 49 bytes, so leaving one out or counting one twice
        // changes the total. The 40 files add up to 400 + 780 = 1180 bytes.
        content.resize(bmp.size() + static_cast<std::size_t>(i));
        write_file(p, content);
        expected_bytes += content.size();
        request.files.push_back(p);
    }
    write_file(dir / "text.png", "not an image"); // a failure still counts its size
    request.files.push_back(dir / "text.png");
    // The length of "not an image", which brings the sum to 1192.
    expected_bytes += 12;
    // Adds nothing to the expected bytes, yet must still be reported and counted as a file.
    request.files.push_back(dir / "missing.png");

    // Zero and a count far beyond the number of files must work like an ordinary one. The same
    // inputs can serve all three runs because none of them is changed by a run.
    for (std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
        request.threads = threads;
        RecordingReporter reporter;
        run_batch(request, reporter);
        EXPECT_EQ(reporter.outcomes.size(), request.files.size()) << threads;
        // A path that was not reported fails inside outcome_for. Together with the equal count
        // above, and with paths that all differ, this shows that each was reported exactly once.
        for (const auto& p : request.files) (void)reporter.outcome_for(p);
        EXPECT_EQ(reporter.events.size(), 2 * request.files.size());
        EXPECT_EQ(reporter.finished_batches, 1);
        EXPECT_EQ(reporter.totals.files, request.files.size());
        EXPECT_EQ(reporter.totals.original_bytes, expected_bytes);
        EXPECT_EQ(reporter.totals.final_bytes, expected_bytes);
    }
}

// The closing call must come even when there was nothing to do, so a reporter can rely on it.
TEST(RunBatch, EmptyBatchStillFinishes) {
    RecordingReporter reporter;
    run_batch(BatchRequest{}, reporter);
    EXPECT_TRUE(reporter.events.empty());
    EXPECT_EQ(reporter.finished_batches, 1);
    EXPECT_EQ(reporter.totals.files, 0u);
}

} // namespace
} // namespace crunchwell

namespace crunchwell {
namespace {

// A reporter that asks the batch to stop once it has seen `after` files.
class StoppingReporter : public RecordingReporter {
  public:
    // Keeps a reference to the flag, so the flag must outlive the reporter; it is the same one the
    // request points to.
    StoppingReporter(std::atomic<bool>& stop, std::size_t after) : stop_(stop), after_(after) {}
    void file_finished(const FileOutcome& outcome) override {
        // The base class has to store the outcome first, so that the file just finished is
        // included in the count tested next.
        RecordingReporter::file_finished(outcome);
        if (outcomes.size() >= after_) stop_.store(true);
    }

  private:
    std::atomic<bool>& stop_;
    std::size_t after_;
};

// Once asked to stop, the batch starts no further file; the totals count the
// files done and say how many were left.
TEST(RunBatch, AStopRequestStartsNoFurtherFile) {
    TempDir dir;
    BatchRequest request;
    for (int i = 0; i < 6; ++i) {
        const fs::path file = dir / std::string("f").append(std::to_string(i)).append(".bmp");
        write_file(file, bmp);
        request.files.push_back(file);
    }
    // With one thread, the flag set as a file finishes is seen before the next one starts. Several
    // workers could already have begun further files, and the exact counts below would not hold.
    request.threads = 1;
    for (const std::size_t after : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(after);
        // For 0 the flag is already set before the run, as no callback would come to set it. For 2
        // it starts clear and the second finished file sets it.
        std::atomic<bool> stop{after == 0};
        request.stop = &stop;
        StoppingReporter reporter(stop, after);
        const BatchTotals totals = run_batch(request, reporter);
        EXPECT_EQ(reporter.outcomes.size(), after);
        EXPECT_EQ(totals.files, after);
        // Files done and files left must add up to the six requested: with 2 done, 4 are left and
        // the totals hold 20 bytes.
        EXPECT_EQ(totals.not_started, 6 - after);
        EXPECT_EQ(totals.original_bytes, after * bmp.size());
        EXPECT_EQ(reporter.totals.files, after);
        EXPECT_EQ(reporter.finished_batches, 1);
    }
}

} // namespace
} // namespace crunchwell
