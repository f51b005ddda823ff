// The two Exchange Web Services messages of the calendar reader, FindItem
// (the calendar items of a range) and GetItem (the bodies of some of them):
// the request texts and the readers of the replies. No network here.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kimur::calendar {

// One calendar item as the FindItem reply describes it.
struct Meeting {
  std::string id;
  std::string subject;
  std::optional<std::time_t> start;
  std::optional<std::time_t> end;
  bool all_day = false;
  bool cancelled = false;
  std::string location;
  std::optional<std::string> zelt;
};

// What a FindItem reply holds: the items in the reply's order, or the error
// the server answered with.
struct FindItemReply {
  std::vector<Meeting> meetings;
  std::optional<std::string> error;
};

// Item id -> the item's body text.
using Bodies = std::map<std::string, std::string>;

// Seconds since the Unix epoch (the fraction dropped) as ISO 8601 date and
// time in UTC with the suffix "Z"; times outside the years 0000 to 9999,
// which four digits cannot write, are held at those ends.
std::string iso_utc(double seconds);

// ISO 8601 internet date and time, "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an
// offset "+HH:MM" / "-HH:MM"; none for anything else.
std::optional<std::time_t> parse_iso(std::string_view text);

// The FindItem request for the calendar items of [from, to] (Unix seconds).
std::string find_item_request(double from, double to);

// The GetItem request for the text bodies of the items, in the given order.
std::string get_item_request(const std::vector<std::string>& ids);

// Reads a FindItem reply; none when it is not well-formed XML. A document
// type declaration counts as not well-formed: SOAP messages carry none, and
// without one no entity can be declared.
std::optional<FindItemReply> read_find_item(std::string_view xml);

// Reads a GetItem reply; none when it is not well-formed XML.
std::optional<Bodies> read_get_item(std::string_view xml);

// The meetings worth listing (not all-day, not cancelled, with an id, a
// subject, a start and an end no earlier than the start), earliest start
// first; equal starts keep their order.
std::vector<Meeting> list_meetings(std::vector<Meeting> meetings);

}  // namespace kimur::calendar
