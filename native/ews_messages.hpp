// The two Exchange Web Services messages of the calendar reader, FindItem
// (the calendar items of a range) and GetItem (the bodies of some of them):
// the request texts and the readers of the replies. No network here.
#pragma once

#include <chrono>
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

// How much of a reply is read. The reader lifts libxml2's limit on the size
// of the input (a reply may be as long as the transport accepts), and so its
// limit on the nesting of elements; and libxml2 checks the attributes of an
// element for duplicates pair by pair, at a cost of the square of their
// number. A reply is refused when it nests deeper, has an element with more
// attributes (namespace declarations included) or takes longer to read than
// these; an Exchange reply nests about ten elements deep and gives an
// element a few attributes.
struct ReadLimits {
  size_t depth = 256;
  size_t attributes = 64;
  std::chrono::milliseconds time{20'000};
};

// Reads a FindItem reply; none when it is not well-formed XML or goes beyond
// the limits. A document type declaration counts as not well-formed: SOAP
// messages carry none, and without one no entity can be declared.
std::optional<FindItemReply> read_find_item(std::string_view xml, const ReadLimits& limits = {});

// Reads a GetItem reply; none when it is not well-formed XML or goes beyond
// the limits.
std::optional<Bodies> read_get_item(std::string_view xml, const ReadLimits& limits = {});

// The meetings worth listing (not all-day, not cancelled, with an id, a
// subject, a start and an end no earlier than the start), earliest start
// first; equal starts keep their order.
std::vector<Meeting> list_meetings(std::vector<Meeting> meetings);

}  // namespace kimur::calendar
