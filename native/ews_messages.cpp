#include "ews_messages.hpp"

#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kimur::calendar {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the times that a four-digit
// year can write.
constexpr double kFirstSecond = -62167219200.0;
constexpr double kLastSecond = 253402300799.0;

bool digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Every character that may not stand as itself inside a double-quoted
// attribute value, as its reference; line breaks and tabs too, which a
// reader would otherwise turn into spaces.
std::string attribute_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kEnvelopeStart =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    "\n"
    R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/")"
    R"( xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types")"
    R"( xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages">)"
    "\n"
    R"(<soap:Header><t:RequestServerVersion Version="Exchange2013"/></soap:Header>)"
    "\n<soap:Body>\n";

constexpr std::string_view kEnvelopeEnd = "\n</soap:Body>\n</soap:Envelope>\n";

// Whether no start tag of the text has more attributes than the limit. The
// count is taken before the parser sees the text, as the parser's own cost
// lies in reading the tag: it is the "=" signs outside quoted values between
// a start tag's "<" and its ">", with comments, CDATA sections, processing
// instructions, declarations and end tags passed over. Well-formed XML has
// no "<" in its texts or attribute values, so the count is exact for it;
// what is not well-formed the parser refuses anyway.
bool attributes_within(std::string_view xml, size_t limit) {
  struct Skipped {
    std::string_view open;
    std::string_view close;
  };
  static constexpr Skipped kSkipped[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"</", ">"}, {"<!", ">"}};
  size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(at);
    const auto skipped = std::find_if(std::begin(kSkipped), std::end(kSkipped),
                                      [&](const Skipped& s) { return rest.starts_with(s.open); });
    if (skipped != std::end(kSkipped)) {
      const size_t end = xml.find(skipped->close, at + skipped->open.size());
      if (end == std::string_view::npos) return true;
      at = end + skipped->close.size();
      continue;
    }
    size_t count = 0;
    char quote = 0;
    for (++at; at < xml.size(); ++at) {
      const char c = xml[at];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++count > limit) return false;
      } else if (c == '>' || c == '<') {
        break;
      }
    }
  }
  return true;
}

// The events of an event-driven XML read, element names without prefixes.
class SaxReader {
 public:
  virtual ~SaxReader() = default;
  virtual void start(std::string_view name, const xmlChar** attributes, int count) = 0;
  virtual void end(std::string_view name) = 0;
  void characters(const xmlChar* text, int length) {
    m_text.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  }

  // Reads the whole text; false when it is not well-formed, holds a
  // document type declaration or goes beyond the limits.
  bool read(std::string_view xml, const ReadLimits& limits);

 protected:
  std::string m_text;

 private:
  using Clock = std::chrono::steady_clock;

  // Stops the read for good.
  void refuse() {
    m_refused = true;
    xmlStopParser(m_context);
  }
  // Whether the read may go on: it is neither refused nor late. Every event
  // looks at the clock, so no stretch of the reply runs long unnoticed.
  bool going() {
    if (!m_refused && Clock::now() >= m_deadline) refuse();
    return !m_refused;
  }

  static void on_start(void* self, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                       int count, int, const xmlChar** attributes) {
    auto* reader = static_cast<SaxReader*>(self);
    if (!reader->going()) return;
    if (++reader->m_depth > reader->m_max_depth) {
      reader->refuse();
      return;
    }
    reader->m_text.clear();
    reader->start(reinterpret_cast<const char*>(name), attributes, count);
  }
  static void on_end(void* self, const xmlChar* name, const xmlChar*, const xmlChar*) {
    auto* reader = static_cast<SaxReader*>(self);
    if (!reader->going()) return;
    --reader->m_depth;
    reader->end(reinterpret_cast<const char*>(name));
  }
  static void on_characters(void* self, const xmlChar* text, int length) {
    auto* reader = static_cast<SaxReader*>(self);
    if (reader->going()) reader->characters(text, length);
  }
  static void on_doctype(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<SaxReader*>(self)->refuse();
  }
  static void quiet(void*, const char*, ...) {}
  static void quiet_structured(void*, xmlErrorPtr) {}

  xmlParserCtxtPtr m_context = nullptr;
  bool m_refused = false;
  size_t m_depth = 0;
  size_t m_max_depth = 0;
  Clock::time_point m_deadline;
};

bool SaxReader::read(std::string_view xml, const ReadLimits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (xml.size() > static_cast<size_t>(INT_MAX)) return false;
  m_deadline = Clock::now() + limits.time;
  m_max_depth = limits.depth;
  if (!attributes_within(xml, limits.attributes)) return false;

  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  // Without a handler of their own, CDATA sections arrive as characters.
  sax.characters = on_characters;
  sax.internalSubset = on_doctype;
  sax.warning = quiet;
  sax.error = quiet;
  sax.fatalError = quiet;
  sax.serror = quiet_structured;

  m_context = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
  if (!m_context) return false;
  // Nothing is fetched from the network, no external subset is loaded and
  // entities are never substituted (no XML_PARSE_NOENT or XML_PARSE_DTDLOAD).
  // XML_PARSE_HUGE lifts libxml2's limit of 10 MB on the input it looks
  // ahead in and on one text: a reply may be as long as the transport
  // accepts (64 MiB). Without a document type there is no entity whose
  // growth that limit would have to stop; the nesting, the attributes and
  // the time that the flag leaves unbounded are bounded above.
  xmlCtxtUseOptions(m_context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  const int status = xmlParseChunk(m_context, xml.data(), static_cast<int>(xml.size()), 1);
  const bool well_formed = status == 0 && m_context->wellFormed != 0 && !m_refused;
  xmlFreeParserCtxt(m_context);
  m_context = nullptr;
  return well_formed;
}

// The value of an attribute (without prefix) of an element start. With
// entities left unsubstituted the parser hands an escaped ampersand over as
// the reference "&#38;"; no other reference can remain, as no document type
// (and so no entity) is accepted, so that one is turned back.
std::optional<std::string> attribute(const xmlChar** attributes, int count, std::string_view name) {
  for (int i = 0; i < count; ++i) {
    const xmlChar** entry = attributes + 5 * i;  // name, prefix, namespace, value start, value end
    if (entry[1] != nullptr || name != reinterpret_cast<const char*>(entry[0])) continue;
    const std::string_view raw(reinterpret_cast<const char*>(entry[3]), static_cast<size_t>(entry[4] - entry[3]));
    std::string value;
    value.reserve(raw.size());
    for (size_t at = 0; at < raw.size();) {
      if (raw.substr(at, 5) == "&#38;") {
        value += '&';
        at += 5;
      } else {
        value += raw[at++];
      }
    }
    return value;
  }
  return std::nullopt;
}

class FindItemReader final : public SaxReader {
 public:
  FindItemReply reply;

  void start(std::string_view name, const xmlChar** attributes, int count) override {
    if (name == "CalendarItem") {
      m_current.emplace();
    } else if (name == "ItemId") {
      if (const auto id = attribute(attributes, count, "Id"); id && m_current) m_current->id = *id;
    } else if (name.ends_with("ResponseMessage")) {
      if (attribute(attributes, count, "ResponseClass") == "Error") reply.error = "EWS: ошибка ответа";
    }
  }

  void end(std::string_view name) override {
    if (m_current) {
      if (name == "Subject") m_current->subject = m_text;
      if (name == "Start") m_current->start = parse_iso(m_text);
      if (name == "End") m_current->end = parse_iso(m_text);
      if (name == "IsAllDayEvent") m_current->all_day = m_text == "true";
      if (name == "IsCancelled") m_current->cancelled = m_text == "true";
      if (name == "Location") m_current->location = m_text;
    }
    if (name == "MessageText" && reply.error) reply.error = "EWS: " + m_text;
    if (name == "CalendarItem" && m_current) {
      reply.meetings.push_back(std::move(*m_current));
      m_current.reset();
    }
  }

 private:
  std::optional<Meeting> m_current;
};

class GetItemReader final : public SaxReader {
 public:
  Bodies bodies;

  void start(std::string_view name, const xmlChar** attributes, int count) override {
    if (name != "ItemId") return;
    if (const auto id = attribute(attributes, count, "Id")) m_id = *id;
  }

  void end(std::string_view name) override {
    if (name == "Body" && !m_id.empty()) bodies[m_id] = m_text;
  }

 private:
  std::string m_id;
};

}  // namespace

std::string iso_utc(double seconds) {
  const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(std::floor(seconds), kFirstSecond, kLastSecond);
  const auto time = static_cast<std::time_t>(clamped);
  std::tm parts{};
  gmtime_r(&time, &parts);
  // Written digit by digit: strftime would drop the leading zeros of a year
  // before 1000. (The buffer fits any int, which the clamp never needs.)
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<std::time_t> parse_iso(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  long offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    int offset_hours = 0, offset_minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, offset_hours) ||
        zone[3] != ':' || !digits(zone, 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = (offset_hours * 3600L + offset_minutes * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts) - offset;
}

std::string find_item_request(double from, double to) {
  std::string xml(kEnvelopeStart);
  xml += R"(<m:FindItem Traversal="Shallow">)"
         "<m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
         R"(<t:FieldURI FieldURI="item:Subject"/>)"
         R"(<t:FieldURI FieldURI="calendar:Start"/>)"
         R"(<t:FieldURI FieldURI="calendar:End"/>)"
         R"(<t:FieldURI FieldURI="calendar:IsAllDayEvent"/>)"
         R"(<t:FieldURI FieldURI="calendar:IsCancelled"/>)"
         R"(<t:FieldURI FieldURI="calendar:Location"/>)"
         "</t:AdditionalProperties></m:ItemShape>";
  xml += R"(<m:CalendarView MaxEntriesReturned="50" StartDate=")" + iso_utc(from) + R"(" EndDate=")" +
         iso_utc(to) + R"("/>)";
  xml += R"(<m:ParentFolderIds><t:DistinguishedFolderId Id="calendar"/></m:ParentFolderIds></m:FindItem>)";
  xml += kEnvelopeEnd;
  return xml;
}

std::string get_item_request(const std::vector<std::string>& ids) {
  std::string xml(kEnvelopeStart);
  xml += "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:BodyType>Text</t:BodyType>"
         R"(<t:AdditionalProperties><t:FieldURI FieldURI="item:Body"/></t:AdditionalProperties></m:ItemShape>)"
         "<m:ItemIds>";
  for (const auto& id : ids) xml += R"(<t:ItemId Id=")" + attribute_text(id) + R"("/>)";
  xml += "</m:ItemIds></m:GetItem>";
  xml += kEnvelopeEnd;
  return xml;
}

std::optional<FindItemReply> read_find_item(std::string_view xml, const ReadLimits& limits) {
  FindItemReader reader;
  if (!reader.read(xml, limits)) return std::nullopt;
  return std::move(reader.reply);
}

std::optional<Bodies> read_get_item(std::string_view xml, const ReadLimits& limits) {
  GetItemReader reader;
  if (!reader.read(xml, limits)) return std::nullopt;
  return std::move(reader.bodies);
}

std::vector<Meeting> list_meetings(std::vector<Meeting> meetings) {
  std::erase_if(meetings, [](const Meeting& m) {
    return m.all_day || m.cancelled || m.id.empty() || m.subject.empty() || !m.start || !m.end ||
           *m.end < *m.start;
  });
  std::stable_sort(meetings.begin(), meetings.end(),
                   [](const Meeting& a, const Meeting& b) { return *a.start < *b.start; });
  return meetings;
}

}  // namespace kimur::calendar
