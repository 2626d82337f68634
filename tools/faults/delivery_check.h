#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools::faults {

// How the IDs the receiver accepted stand against the recorder's events.
struct DeliveryCheck {
  std::int64_t unknown = 0;       // accepted, but the recorder never held it
  std::int64_t out_of_order = 0;  // arrived after an event newer than itself
  std::int64_t lost = 0;          // never arrived, though a newer event did
  std::int64_t pending = 0;       // never arrived, newer than every arrival
};

// `want`: the recorder's events in its order; `got`: the receiver's first
// acceptances in arrival order.
DeliveryCheck CheckDeliveries(const std::vector<std::string>& want,
                              const std::vector<std::string>& got);

}  // namespace tools::faults
