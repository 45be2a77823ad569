#pragma once
// Everything a guest sent, in order, and the report printed from it. Consecutive frames
// are kept as one run so that a long session stays small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/messages.hpp"

namespace devhost {

namespace ipc = zorvan::framework::ipc;

struct RecordEntry {
    ipc::GuestToHost message;        // for a run of frames: the run's first frame
    std::uint64_t count = 1;         // frames in the run; 1 for every other message
    ipc::FramePresented last_frame;  // the run's last frame (frames only)
};

class GuestRecord {
  public:
    void add(const ipc::GuestToHost& message);
    const std::vector<RecordEntry>& entries() const { return entries_; }
    // Messages of one variant (by wire index), frames counted one by one.
    std::uint64_t count(std::size_t variant_index) const;
    // One line per message; a run of frames shows its first and last frame and how many
    // lay between them.
    std::vector<std::string> report_lines() const;

  private:
    std::vector<RecordEntry> entries_;
};

// One report line for one message, e.g. "FramePresented epoch=1 frame=0 surface=0".
std::string describe(const ipc::GuestToHost& message);

}  // namespace devhost
