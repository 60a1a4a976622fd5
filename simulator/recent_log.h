// A log of something the simulated PC sees on every call (requests, waits): only the most
// recent entries are kept, with the number of entries there were in all, so that a long
// run or a benchmark costs the same memory as a short one.
#pragma once

#include <cstdint>
#include <deque>

#include "pavo/sim/sim.h"

namespace pavo::sim {

template <typename Entry>
class RecentLog {
  public:
    void push(Entry entry) {
        if (entries_.size() == kRecentLogEntries) {
            entries_.pop_front();
        }
        entries_.push_back(std::move(entry));
        ++total_;
    }
    void clear() {
        entries_.clear();
        total_ = 0;
    }
    const std::deque<Entry>& entries() const { return entries_; }
    // Every entry pushed since the last clear, including those no longer kept.
    std::uint64_t total() const { return total_; }

  private:
    std::deque<Entry> entries_;
    std::uint64_t total_ = 0;
};

}  // namespace pavo::sim
