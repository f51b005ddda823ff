#include "zelt/recordings/speakers.hpp"

#include "zelt/recordings/minutes_api.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelt::recordings {
namespace {

using nlohmann::json;

struct Assignment {
  std::string label;
  size_t participant = 0;
};

// How long one utterance overlaps the participants: (participant, seconds)
// for every participant with a positive overlap, in participant order.
using Row = std::vector<std::pair<size_t, double>>;

// The speech segments of all participants, searchable by time: the
// segments that overlap an utterance are found in logarithmic time plus
// their number, so that a transcript of tens of thousands of utterances
// costs no more than a sort.
class SegmentIndex {
 public:
  explicit SegmentIndex(const std::vector<SpeechParticipant>& people) {
    // Segments that cannot overlap anything (end not after start) are left
    // out: their overlap is 0 whatever the utterance.
    for (size_t j = 0; j < people.size(); ++j) {
      for (const auto& [a, b] : people[j].segments) {
        if (b > a) m_segments.push_back({a, b, j, m_segments.size()});
      }
    }
    std::sort(m_segments.begin(), m_segments.end(), [](const Segment& x, const Segment& y) { return x.start < y.start; });
    m_leaves = 1;
    while (m_leaves < m_segments.size()) m_leaves *= 2;
    m_max_end.assign(2 * m_leaves, -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < m_segments.size(); ++i) m_max_end[m_leaves + i] = m_segments[i].end;
    for (size_t node = m_leaves - 1; node >= 1; --node) m_max_end[node] = std::max(m_max_end[2 * node], m_max_end[2 * node + 1]);
  }

  // The overlap of the utterance with each participant, summed over the
  // participant's segments in their own order (so that every sum is the
  // same number as adding up all segments one by one).
  Row overlaps(double start, double end, std::vector<size_t>& hits) const {
    Row row;
    if (!(end > start) || m_segments.empty()) return row;
    // A segment overlaps when it starts before the utterance ends and ends
    // after it starts.
    const size_t before_end =
        std::lower_bound(m_segments.begin(), m_segments.end(), end,
                         [](const Segment& s, double value) { return s.start < value; }) -
        m_segments.begin();
    hits.clear();
    collect(1, 0, m_leaves, before_end, start, hits);
    std::sort(hits.begin(), hits.end(), [&](size_t x, size_t y) { return m_segments[x].order < m_segments[y].order; });
    for (const size_t h : hits) {
      const auto& s = m_segments[h];
      const double overlap = std::max(0.0, std::min(s.end, end) - std::max(s.start, start));
      if (row.empty() || row.back().first != s.participant) row.emplace_back(s.participant, 0.0);
      row.back().second += overlap;
    }
    return row;
  }

 private:
  struct Segment {
    double start;
    double end;
    size_t participant;
    size_t order;  // position among all segments, participants in order
  };

  // The positions below `limit` in the node's range whose segment ends
  // after `start`; nodes whose latest end is not after it are skipped whole.
  void collect(size_t node, size_t from, size_t to, size_t limit, double start, std::vector<size_t>& hits) const {
    if (from >= limit || !(m_max_end[node] > start)) return;
    if (node >= m_leaves) {
      hits.push_back(node - m_leaves);
      return;
    }
    const size_t middle = from + (to - from) / 2;
    collect(2 * node, from, middle, limit, start, hits);
    collect(2 * node + 1, middle, to, limit, start, hits);
  }

  std::vector<Segment> m_segments;  // by start
  size_t m_leaves = 1;
  std::vector<double> m_max_end;  // a tree of the latest end below each node
};

// The participant with the largest value (among equal values the later one)
// and the sum of all values, both over participants in order; participants
// missing from the row count 0 and can neither win nor change the sum.
struct Winner {
  size_t best = 0;
  double best_value = 0;
  double total = 0;
};

Winner winner_of(const Row& row) {
  Winner w;
  bool first = true;
  for (const auto& [j, value] : row) {
    w.total += value;
    if (first || value >= w.best_value) {
      w.best = j;
      w.best_value = value;
      first = false;
    }
  }
  return w;
}

}  // namespace

std::vector<SpeechParticipant> speech_participants(const json& speech) {
  std::vector<SpeechParticipant> out;
  if (!speech.is_array()) return out;
  for (const auto& entry : speech) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    const auto segments = entry.find("speech");
    if (name == entry.end() || !name->is_string() || segments == entry.end() || !segments->is_array()) continue;
    SpeechParticipant p{name->get<std::string>(), {}};
    bool valid = true;
    for (const auto& s : *segments) {
      if (!s.is_array() || s.size() != 2 || !s[0].is_number() || !s[1].is_number()) {
        valid = false;
        break;
      }
      p.segments.push_back({s[0].get<double>(), s[1].get<double>()});
    }
    if (valid) out.push_back(std::move(p));
  }
  return out;
}

unsigned assign_speakers(json& document, const json& speech) {
  const auto people = speech_participants(speech);
  if (people.empty() || !document.is_object()) return 0;
  json empty = json::array();
  json& speakers = document.contains("speakers") && document["speakers"].is_array() ? document["speakers"] : empty;
  json empty_protocol = json::array();
  json& protocol = document.contains("protocol") && document["protocol"].is_array() ? document["protocol"] : empty_protocol;

  // Names given by a person are never overwritten, and a document named
  // before is left alone.
  for (const auto& s : speakers) {
    if (text_member(s, "nameSource") == "USER") return 0;
  }

  // How long each utterance overlaps each participant's own speech, and
  // the utterances of each speaker label in order.
  const SegmentIndex index(people);
  std::vector<Row> overlap(protocol.size());
  std::unordered_map<std::string, std::vector<size_t>> by_label;
  std::vector<size_t> hits;
  for (size_t k = 0; k < protocol.size(); ++k) {
    overlap[k] = index.overlaps(number_member(protocol[k], "start"), number_member(protocol[k], "end"), hits);
    if (auto label = text_member(protocol[k], "speaker")) by_label[std::move(*label)].push_back(k);
  }

  // A speaker is the participant who holds more than half of its overlap.
  // Each label is weighed once; speakers that share a label share the result.
  std::unordered_map<std::string, std::optional<size_t>> decided;
  std::vector<double> totals(people.size(), 0.0);
  std::vector<char> touched(people.size(), 0);
  auto decide = [&](const std::string& label) -> std::optional<size_t> {
    const auto utterances = by_label.find(label);
    if (utterances == by_label.end()) return std::nullopt;
    std::vector<size_t> seen;
    for (const size_t k : utterances->second) {
      for (const auto& [j, value] : overlap[k]) {
        if (!touched[j]) {
          touched[j] = 1;
          seen.push_back(j);
        }
        totals[j] += value;
      }
    }
    std::sort(seen.begin(), seen.end());
    Row row;
    for (const size_t j : seen) {
      row.emplace_back(j, totals[j]);
      totals[j] = 0;
      touched[j] = 0;
    }
    const Winner w = winner_of(row);
    if (w.total > 0 && w.best_value > 0.5 * w.total) return w.best;
    return std::nullopt;
  };
  std::vector<Assignment> assignments;
  for (const auto& s : speakers) {
    std::string label = text_member(s, "speaker").value_or("");
    auto known = decided.find(label);
    if (known == decided.end()) known = decided.emplace(label, decide(label)).first;
    if (known->second) assignments.push_back({std::move(label), *known->second});
  }
  // The first assignment of each label and of each participant.
  std::unordered_map<std::string, size_t> first_of_label;
  std::vector<std::optional<size_t>> first_of_participant(people.size());
  for (size_t a = 0; a < assignments.size(); ++a) {
    first_of_label.emplace(assignments[a].label, a);
    if (!first_of_participant[assignments[a].participant]) first_of_participant[assignments[a].participant] = a;
  }
  auto with_label = [&](const std::string& label) -> const Assignment* {
    const auto it = first_of_label.find(label);
    return it == first_of_label.end() ? nullptr : &assignments[it->second];
  };

  unsigned changes = 0;
  for (auto& s : speakers) {
    const auto label = text_member(s, "speaker");
    if (!label) continue;
    const auto* a = with_label(*label);
    if (!a) continue;
    const auto& name = people[a->participant].name;
    if (text_member(s, "name") != name) ++changes;
    s["name"] = name;
    s["nameSource"] = "USER";
  }

  // An utterance that clearly belongs to another participant goes to the
  // speaker named after that participant, when there is one.
  for (size_t k = 0; k < protocol.size(); ++k) {
    const Winner w = winner_of(overlap[k]);
    if (!(w.total > 0 && w.best_value > 0.8 * w.total)) continue;
    const auto label = text_member(protocol[k], "speaker");
    const auto* own = label ? with_label(*label) : nullptr;
    if (own && own->participant == w.best) continue;
    const auto& target = first_of_participant[w.best];
    if (!target) continue;
    protocol[k]["speaker"] = assignments[*target].label;
    ++changes;
  }
  return changes;
}

}  // namespace zelt::recordings
