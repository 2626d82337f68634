/*
 * Ranks IDs by their index in the recorder's list: a pass over the arrivals tracks the newest
 * index reached, and events that never arrived are then split at that mark.
 */
#include "faults/delivery_check.h"

#include <algorithm>
#include <map>
#include <set>

namespace tools::faults {

DeliveryCheck CheckDeliveries(const std::vector<std::string>& want,
                              const std::vector<std::string>& got) {
  DeliveryCheck d;
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < want.size(); ++i) position[want[i]] = i;
  std::int64_t last = -1;  // the newest event that arrived
  for (const std::string& id : got) {
    auto it = position.find(id);
    if (it == position.end()) {
      ++d.unknown;
      continue;
    }
    const auto at = static_cast<std::int64_t>(it->second);
    if (at < last) ++d.out_of_order;
    last = std::max(last, at);
  }
  const std::set<std::string> arrived(got.begin(), got.end());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (arrived.count(want[i]) != 0) continue;
    // With a and c arrived out of a to d, last is 2, so b (1) is lost and d (3) pending. With no
    // known arrival last stays -1 and nothing can be lost.
    ++(static_cast<std::int64_t>(i) < last ? d.lost : d.pending);
  }
  return d;
}

}  // namespace tools::faults
