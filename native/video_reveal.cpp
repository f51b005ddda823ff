/*
 * Each load clears the flags and raises the page number, the later of the two page events starts
 * one probe, and its answer shows the tiles.
 */
#include "video_reveal.hpp"

namespace kimur::video {

Reveal Reveal::shown() {
  Reveal reveal;
  reveal.m_showing = true;
  return reveal;
}

void Reveal::load_started() {
  ++m_page;
  m_loaded = false;
  m_reported = false;
  m_probing = false;
  m_showing = false;
}

std::optional<std::uint64_t> Reveal::load_finished() {
  m_loaded = true;
  return next_probe();
}

std::optional<std::uint64_t> Reveal::layout_reported() {
  m_reported = true;
  return next_probe();
}

std::optional<std::uint64_t> Reveal::next_probe() {
  if (m_showing || m_probing || !m_loaded || !m_reported) return std::nullopt;
  m_probing = true;
  return m_page;
}

bool Reveal::probe_done(std::uint64_t probe) {
  // After a second load, the answer to probe 1 fails the number test.
  if (probe != m_page || !m_probing) return false;
  m_probing = false;
  m_showing = true;
  return true;
}

}  // namespace kimur::video
