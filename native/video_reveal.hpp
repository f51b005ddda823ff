// When the stage may show its tiles: only once the page above it has drawn,
// so that pictures never appear over a window whose page is still empty.
// The page has drawn when its load has finished, it has reported its tiles,
// and a frame that the page rendered after both has been painted; the
// stage asks the page for that frame (a probe) and is told when it came.
// No windows here, so the rules are tested alone.
#pragma once

#include <cstdint>
#include <optional>

namespace kimur::video {

class Reveal {
 public:
  // A stage over a view that is no page (nothing to wait for) shows at once.
  static Reveal shown();

  // A page starts loading: the tiles hide until it has drawn.
  void load_started();
  // The page's load has finished, or its tiles were reported. Each answers
  // the number of a probe to start when both have happened and no probe is
  // under way.
  std::optional<std::uint64_t> load_finished();
  std::optional<std::uint64_t> layout_reported();
  // The probe came back, with a drawn frame or with a failure (a page that
  // cannot be asked is not waited for). True when the tiles show from now
  // on; a probe of a page that has since been replaced changes nothing.
  bool probe_done(std::uint64_t probe);

  bool showing() const { return m_showing; }

 private:
  std::optional<std::uint64_t> next_probe();

  std::uint64_t m_page = 0;  // counts the loads: a probe carries the page it asked
  bool m_loaded = false;
  bool m_reported = false;
  bool m_probing = false;
  bool m_showing = false;
};

}  // namespace kimur::video
