/*
 * Keeps an id in a shared list while its claim lives: insertion and removal both happen under the
 * list's mutex.
 */
#include "zelt/recordings/id_claim.hpp"

#include <algorithm>

namespace zelt::recordings {

std::optional<IdClaim> IdClaim::take(IdList& list, std::string id) {
  std::lock_guard lock(list.mutex);
  if (std::find(list.ids.begin(), list.ids.end(), id) != list.ids.end()) return std::nullopt;
  list.ids.push_back(id);
  return IdClaim(list, std::move(id));
}

IdClaim::IdClaim(IdClaim&& other) noexcept : m_list(other.m_list), m_id(std::move(other.m_id)) {
  // Without a list, the moved-from claim's destructor leaves the id alone.
  other.m_list = nullptr;
}

IdClaim::~IdClaim() {
  if (!m_list) return;
  std::lock_guard lock(m_list->mutex);
  std::erase(m_list->ids, m_id);
}

}  // namespace zelt::recordings
