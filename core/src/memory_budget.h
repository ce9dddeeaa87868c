// A batch-wide allowance of working memory shared by the workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace crunchwell {

// Files are admitted in the order they ask, each once its estimate fits next
// to those already in flight; a file that could never fit is refused at once.
// First come, first served, so that a large file is not passed over for ever
// by a stream of small ones.
class MemoryBudget {
  public:
    // `reserved` is taken off the limit for the process itself (its code,
    // libraries and pools), which no file's estimate counts.
    explicit MemoryBudget(std::uint64_t limit, std::uint64_t reserved = 0)
        : limit_(limit), usable_(limit > reserved ? limit - reserved : 0) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t limit() const { return limit_; }

    // Gives the bytes back when it ends.
    class Hold {
      public:
        Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (budget_) budget_->give_back(bytes_);
        }

      private:
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` fit; none when they exceed the whole limit.
    std::optional<Hold> take(std::uint64_t bytes) {
        if (bytes > usable_) return std::nullopt;
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] { return ticket == serving_ && in_flight_ + bytes <= usable_; });
        in_flight_ += bytes;
        ++serving_;
        lock.unlock();
        // The next in line may fit too.
        changed_.notify_all();
        return Hold(this, bytes);
    }

    // Requests that asked and are not yet admitted.
    std::uint64_t waiting() const {
        std::lock_guard lock(mutex_);
        return next_ticket_ - serving_;
    }

    std::uint64_t in_flight() const {
        std::lock_guard lock(mutex_);
        return in_flight_;
    }

  private:
    void give_back(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            in_flight_ -= bytes;
        }
        changed_.notify_all();
    }

    const std::uint64_t limit_;
    const std::uint64_t usable_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t in_flight_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

} // namespace crunchwell
