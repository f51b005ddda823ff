#include "zelt/recordings/speakers.hpp"

#include "zelt/recordings/minutes_api.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelt::recordings {
namespace {

using nlohmann::json;

struct Participant {
  std::string name;
  std::vector<std::array<double, 2>> segments;
};

struct Assignment {
  std::string label;
  size_t participant = 0;
};

// The participants of the speech description that can be matched: a text
// name and a list of [start, end] number pairs.
std::vector<Participant> participants_of(const json& speech) {
  std::vector<Participant> out;
  if (!speech.is_array()) return out;
  for (const auto& entry : speech) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    const auto segments = entry.find("speech");
    if (name == entry.end() || !name->is_string() || segments == entry.end() || !segments->is_array()) continue;
    Participant p{name->get<std::string>(), {}};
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

double number_or_zero(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// The index of the largest value; among equal values the later one.
size_t best_of(const std::vector<double>& values) {
  size_t best = 0;
  for (size_t j = 1; j < values.size(); ++j) {
    if (values[j] >= values[best]) best = j;
  }
  return best;
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

const Assignment* first_with_label(const std::vector<Assignment>& assignments, const std::string& label) {
  for (const auto& a : assignments) {
    if (a.label == label) return &a;
  }
  return nullptr;
}

}  // namespace

unsigned assign_speakers(json& document, const json& speech) {
  const auto people = participants_of(speech);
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

  // How long each utterance overlaps each participant's own speech.
  std::vector<std::vector<double>> overlap(protocol.size(), std::vector<double>(people.size(), 0.0));
  for (size_t k = 0; k < protocol.size(); ++k) {
    const double start = number_or_zero(protocol[k], "start");
    const double end = number_or_zero(protocol[k], "end");
    for (size_t j = 0; j < people.size(); ++j) {
      for (const auto& [a, b] : people[j].segments) overlap[k][j] += std::max(0.0, std::min(b, end) - std::max(a, start));
    }
  }

  // A speaker is the participant who holds more than half of its overlap.
  std::vector<Assignment> assignments;
  for (const auto& s : speakers) {
    const std::string label = text_member(s, "speaker").value_or("");
    std::vector<double> totals(people.size(), 0.0);
    for (size_t k = 0; k < protocol.size(); ++k) {
      if (text_member(protocol[k], "speaker") != label) continue;
      for (size_t j = 0; j < people.size(); ++j) totals[j] += overlap[k][j];
    }
    const double total = sum(totals);
    const size_t best = best_of(totals);
    if (total > 0 && totals[best] > 0.5 * total) assignments.push_back({label, best});
  }

  unsigned changes = 0;
  for (auto& s : speakers) {
    const auto label = text_member(s, "speaker");
    if (!label) continue;
    const auto* a = first_with_label(assignments, *label);
    if (!a) continue;
    const auto& name = people[a->participant].name;
    if (text_member(s, "name") != name) ++changes;
    s["name"] = name;
    s["nameSource"] = "USER";
  }

  // An utterance that clearly belongs to another participant goes to the
  // speaker named after that participant, when there is one.
  for (size_t k = 0; k < protocol.size(); ++k) {
    const double total = sum(overlap[k]);
    const size_t best = best_of(overlap[k]);
    if (!(total > 0 && overlap[k][best] > 0.8 * total)) continue;
    const auto label = text_member(protocol[k], "speaker");
    const auto* own = label ? first_with_label(assignments, *label) : nullptr;
    if (own && own->participant == best) continue;
    const auto target = std::find_if(assignments.begin(), assignments.end(),
                                     [&](const Assignment& a) { return a.participant == best; });
    if (target == assignments.end()) continue;
    protocol[k]["speaker"] = target->label;
    ++changes;
  }
  return changes;
}

}  // namespace zelt::recordings
