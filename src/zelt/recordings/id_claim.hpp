// A process-wide list of recording ids that a kind of work holds (the
// uploads, the speaker naming), so that one recording never has two of the
// same running. The list's mutex is held only for a lookup or an update.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelt::recordings {

struct IdList {
  std::mutex mutex;
  std::vector<std::string> ids;
};

// The id's place in a list, given up when the claim ends.
class IdClaim {
 public:
  // A claim, or nothing when the id is already in the list.
  static std::optional<IdClaim> take(IdList& list, std::string id);
  IdClaim(IdClaim&& other) noexcept;
  IdClaim& operator=(IdClaim&&) = delete;
  ~IdClaim();

 private:
  IdClaim(IdList& list, std::string id) : m_list(&list), m_id(std::move(id)) {}
  IdList* m_list;
  std::string m_id;
};

}  // namespace zelt::recordings
