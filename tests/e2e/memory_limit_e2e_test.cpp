// --memory-limit bounds the whole process, not only the estimates it adds up:
// a batch of large photos on many workers stays within the limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fmt/format.h>

#include "e2e/e2e_util.h"
#include "support/tj_encode.h"

namespace crunchwell::e2e {
namespace {

// The program's peak resident size in bytes, with its output dropped; none
// when it did not exit with `status`.
std::optional<std::uint64_t> peak_of(const TempDir& dir, const std::vector<std::string>& args,
                                     int status) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    const pid_t pid = spawn_with(CRUNCHWELL_BIN, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return std::nullopt;
    int wstatus = 0;
    struct rusage usage {};
    while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != status) return std::nullopt;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

TEST(MemoryLimit, ABatchOfLargePhotosStaysWithinTheLimit) {
    // The sanitizers' own shadow memory and quarantine are no part of it.
    if (sanitized) GTEST_SKIP() << "peak memory is not the program's own under the sanitizers";
    TempDir dir;
    constexpr int width = 4000, height = 3000;
    Bytes pixels(std::size_t{width} * height * 3);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        noise = noise * 1103515245 + 12345;
        pixels[i] =
            static_cast<std::uint8_t>((i / 3 % width) / 16 + (i / 3 / width) / 12 + (noise >> 29));
    }
    const Bytes jpeg = test::tj_encode(pixels, width, height, TJPF_RGB, TJSAMP_420, 92);
    ASSERT_FALSE(jpeg.empty());
    const std::string photo(jpeg.begin(), jpeg.end());
    for (int i = 0; i < 12; ++i)
        write_file(dir / "photos" / fmt::format("p{}.jpg", i), photo + std::to_string(i));

    constexpr std::uint64_t limit = std::uint64_t{160} << 20;
    const auto peak =
        peak_of(dir, {"-n", "-j", "12", "--memory-limit", "160M", "photos"}, /*status=*/0);
    ASSERT_TRUE(peak);
    EXPECT_LE(*peak, limit) << "peak " << (*peak >> 20) << " MiB";
}

} // namespace
} // namespace crunchwell::e2e
