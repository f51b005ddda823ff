#include "zelt/call/recording_watch.hpp"

#include "base/text.hpp"
#include "error_log/error_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace zelt::call {

namespace {

// The recording's notice goes when nothing fails any more; another notice
// shown since then stays.
bool end_trouble(State& s) {
  RecordingTrouble& trouble = s.recording;
  if (!trouble.notice || !trouble.failing.empty()) return false;
  if (s.notice == trouble.notice) s.notice.reset();
  trouble.notice.reset();
  return true;
}

// The length of the stretch of dropped audio of the file that ends now.
std::optional<double> end_dropping(RecordingTrouble& trouble, const std::string& key) {
  const auto found = trouble.dropping.find(key);
  if (found == trouble.dropping.end()) return std::nullopt;
  const double seconds = found->second;
  trouble.dropping.erase(found);
  return seconds;
}

void report_dropped(const std::string& key, double seconds) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.2f", seconds);
  error_log::report("zelt", std::string("запись встречи: пропущено ") + amount + " с звука — диск не принимал запись",
                    text::lossy_utf8(key));
}

}  // namespace

std::string recording_notice(const std::string& error) {
  // The writers give the system's text; a full disk, by far the likeliest,
  // is said in words short enough for the call window's header.
  if (error == std::strerror(ENOSPC)) return "Диск заполнен: запись не пишется";
  return "Запись не пишется: " + error;
}

void RecordingWatch::wrote(const std::filesystem::path& file, const result<void>& outcome) {
  const std::string key = file.string();
  enum class Change { None, Failing, Writing } change = Change::None;
  std::optional<double> stretch;
  {
    std::lock_guard lock(m_state->mutex);
    State& s = m_state->value;
    RecordingTrouble& trouble = s.recording;
    if (!outcome) {
      trouble.failing[key] = outcome.error();
      if (!trouble.notice) {
        trouble.notice = recording_notice(outcome.error());
        s.error_note(*trouble.notice);
        change = Change::Failing;
      }
    } else {
      trouble.failing.erase(key);
      if (end_trouble(s)) change = Change::Writing;
      stretch = end_dropping(trouble, key);
    }
  }
  // Told outside the state's lock, once per change: the error log's record,
  // which also makes the line on standard error, with the file as detail.
  if (change == Change::Failing) {
    error_log::report("zelt", "запись встречи не пишется на диск: " + outcome.error(), text::lossy_utf8(key));
  } else if (change == Change::Writing) {
    error_log::report("zelt", "запись встречи снова пишется на диск", text::lossy_utf8(key));
  }
  if (stretch) report_dropped(key, *stretch);
}

void RecordingWatch::closed(const std::filesystem::path& file) {
  const std::string key = file.string();
  std::optional<double> stretch;
  {
    std::lock_guard lock(m_state->mutex);
    RecordingTrouble& trouble = m_state->value.recording;
    trouble.failing.erase(key);
    trouble.held.erase(key);
    end_trouble(m_state->value);
    stretch = end_dropping(trouble, key);
  }
  if (stretch) report_dropped(key, *stretch);
}

void RecordingWatch::held(const std::filesystem::path& file) {
  std::lock_guard lock(m_state->mutex);
  m_state->value.recording.held.insert(file.string());
}

void RecordingWatch::dropped(const std::filesystem::path& file, double seconds) {
  const std::string key = file.string();
  bool first = false;
  {
    std::lock_guard lock(m_state->mutex);
    RecordingTrouble& trouble = m_state->value.recording;
    trouble.dropped[key] += seconds;
    first = trouble.dropping.count(key) == 0;
    trouble.dropping[key] += seconds;
  }
  if (first) {
    error_log::report("zelt",
                      "запись встречи: диск не принимает запись дольше, чем её можно держать в памяти, — "
                      "звук пропускается",
                      text::lossy_utf8(key));
  }
}

}  // namespace zelt::call
