// Track files of a recorded call: encrypted block files that grow by
// self-contained blocks while the call runs (".pcm.enc" raw samples,
// ".opus.enc" Opus track records), their writer, and the readers that turn
// any track file back into 16 kHz mono samples.
//
// Block file: blocks one after another, each a 4-byte little-endian length L
// and L bytes of the record cipher's output for that block's plaintext,
// bound to the file's scope and the block's index. A torn last block is
// ignored by readers and cut off when the file is opened for writing.
#pragma once

#include "base/result.hpp"
#include "runtime/channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::recordings {

// The fixed 11 ASCII bytes in front of every track file's scope.
inline constexpr std::string_view kScopePrefix = "zelt-track:";

// The scope of a track file: the prefix, its folder's name, "/", its name.
std::string scope(const std::filesystem::path& path);

// The file name without one track suffix (".pcm.enc", ".aac.enc", ".opus.enc",
// ".wav", ".m4a", tested in that order); other names unchanged.
std::string track_stem(std::string_view file_name);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the Unix epoch (UTC).
std::string iso(int64_t ms);

// A random UUID version 4 in lower-case hexadecimal with hyphens.
std::string uuid_v4();

// The writer of one encrypted track file. One writer per file at a time: a
// second writer of the same path waits in open() until the first is gone.
class TrackWriter {
 public:
  static constexpr uint64_t kDefaultFlushThreshold = 32000;

  // Opens or creates the file for appending blocks (its folders too); a
  // torn tail is cut off. Fails with the key message while the recording
  // key is not ready, or with the system's error text.
  static boost::asio::awaitable<result<TrackWriter>> open(std::filesystem::path path);

  TrackWriter(TrackWriter&&) noexcept;
  TrackWriter& operator=(TrackWriter&&) noexcept;
  // Flushes (errors ignored) and closes.
  ~TrackWriter();

  // Appends samples as little-endian 16-bit pairs to the pending bytes.
  void write(std::span<const int16_t> samples);
  // The plaintext not yet written; writers append their records here.
  std::vector<uint8_t>& pending() { return m_pending; }
  // Writes the pending bytes as the next block; with nothing pending it does
  // nothing. On failure the bytes stay for the next flush.
  result<void> flush();

  uint64_t flush_threshold() const { return m_flush_threshold; }
  void set_flush_threshold(uint64_t bytes) { m_flush_threshold = bytes; }
  uint32_t block_count() const { return m_block_count; }
  uint64_t sample_count() const { return m_sample_count; }
  void add_samples(uint64_t count) { m_sample_count += count; }
  const std::filesystem::path& path() const { return m_path; }

  struct Lease;

 private:
  TrackWriter() = default;
  void close();

  std::filesystem::path m_path;
  std::string m_scope;
  std::vector<uint8_t> m_pending;
  uint64_t m_flush_threshold = kDefaultFlushThreshold;
  int m_fd = -1;
  uint64_t m_end = 0;  // where the next block goes: the end of the last whole block
  uint32_t m_block_count = 0;
  uint64_t m_sample_count = 0;
  std::unique_ptr<Lease> m_lease;  // this writer's claim on the path
};

// The concatenated plaintext of all whole blocks of a block file.
result<std::vector<uint8_t>> read_blocks(const std::filesystem::path& path);

// Any track file as 16 kHz mono samples.
result<std::vector<int16_t>> read_track(const std::filesystem::path& path);

// The samples of a WAV file's first "data" chunk.
result<std::vector<int16_t>> wav_samples(const std::filesystem::path& path);

// Every 2 bytes as one little-endian sample; a last odd byte is ignored.
std::vector<int16_t> read_pcm(std::span<const uint8_t> bytes);

// The decoder of ".aac.enc" tracks (sample count, container bytes): the AAC
// module's decoder unless another is put in its place.
using AacDecoder = std::function<result<std::vector<int16_t>>(uint64_t count, std::span<const uint8_t> container)>;
void set_aac_decoder(AacDecoder decoder);

}  // namespace zelt::recordings
