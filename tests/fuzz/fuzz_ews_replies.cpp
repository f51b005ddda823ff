// Exchange replies come from the network and item texts from anyone who
// sends an invitation: reading them must never crash, every kept meeting
// has its times, and a link found is part of the text it was found in.
#include "ews_messages.hpp"
#include "meeting_link.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto reply = kimur::calendar::read_find_item(text)) {
    for (const auto& meeting : kimur::calendar::list_meetings(std::move(reply->meetings))) {
      if (!meeting.start || !meeting.end || meeting.id.empty()) std::abort();
    }
  }
  (void)kimur::calendar::read_get_item(text);
  (void)kimur::calendar::parse_iso(text);
  if (const auto link = kimur::calendar::find_link(text, "zelt.kimur.ru")) {
    if (link->empty() || text.find(*link) == std::string::npos) std::abort();
  }
  return 0;
}
