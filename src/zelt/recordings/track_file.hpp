// Track files of a recorded call: encrypted block files that grow by
// self-contained blocks while the call runs (".pcm.enc" raw samples,
// ".opus.enc" Opus track records), their writer, and the readers that turn
// any track file back into 16 kHz mono samples.
//
// Block file: blocks one after another, each a 4-byte little-endian length L
// and L bytes of the record cipher's output for that block's plaintext,
// bound to the file's scope and the block's index. A torn last block is
// ignored by readers and cut off when the file is opened for writing.
//
// Whatever lies on disk may be damaged or hostile. Readers open a track
// without following a link in its own place or its folder's, refuse what is
// not a regular file (a FIFO or a device would hang or feed them for ever),
// and stream it block by block in bounded memory. A block that does not
// read is a local loss: the reader finds the next block that does (by its
// length and its authenticated content), hands over silence of the lost
// length in a raw track, and goes on; the report says what was lost.
#pragma once

#include "base/files.hpp"
#include "base/result.hpp"
#include "zelt/recordings/block_scan.hpp"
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

// The longest track a reader hands over (12 hours); a longer one is cut
// there and reported as not read whole.
inline constexpr uint64_t kMaxTrackSamples = 16000ull * 3600 * 12;
// The largest compressed track (".aac.enc", one blob): 12 hours at the
// encoder's rate, with room to spare.
inline constexpr uint64_t kMaxAacFile = 256ull * 1024 * 1024;

// The scope of a track file: the prefix, its folder's name, "/", its name.
std::string scope(const std::filesystem::path& path);

// The file name without one track suffix (".pcm.enc", ".aac.enc", ".opus.enc",
// ".wav", ".m4a", tested in that order); other names unchanged.
std::string track_stem(std::string_view file_name);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the Unix epoch (UTC).
std::string iso(int64_t ms);

// A random UUID version 4 in lower-case hexadecimal with hyphens.
std::string uuid_v4();

class WriteWatch;

// The writer of one encrypted track file. One writer per file at a time: a
// second writer of the same path waits in open() until the first is gone.
//
// What the disk does not take waits in memory, up to a limit, and is not
// lost when its writer ends: a writer that closes with bytes the disk
// refused hands them to a task that tries them again once a second for as
// long as the process runs (and the next writer of the same path takes
// them over). Only what is still waiting when the process ends is lost,
// and the error log says how much.
class TrackWriter {
 public:
  static constexpr uint64_t kDefaultFlushThreshold = 32000;
  // How much a writer holds while the disk takes nothing: past it, its
  // callers drop what comes (about 8 minutes of raw samples, hours of Opus
  // records).
  static constexpr size_t kDefaultHoldLimit = 16 * 1024 * 1024;

  // Opens or creates the file for appending blocks (its folders too). A torn
  // tail that holds no readable block is cut off; anything else already in
  // the file stays, and new blocks go after it. Fails with the key message
  // while the recording key is not ready, or with the system's error text
  // (a link or anything but a regular file in the file's place is refused).
  static boost::asio::awaitable<result<TrackWriter>> open(std::filesystem::path path);

  TrackWriter(TrackWriter&&) noexcept;
  TrackWriter& operator=(TrackWriter&&) noexcept;
  // Flushes; what the disk refused is parked (see park), and anything else
  // that could not be written is lost and reported to the error log.
  ~TrackWriter();

  // Appends samples as little-endian 16-bit pairs to the pending bytes.
  void write(std::span<const int16_t> samples);
  // The plaintext not yet written; writers append their records here.
  std::vector<uint8_t>& pending() { return m_pending; }
  // Writes the pending bytes as the next block (as several, each at most
  // kMaxBlockPlaintext, when they are more); with nothing pending it does
  // nothing. On failure the bytes not written stay for the next flush.
  result<void> flush();

  uint64_t flush_threshold() const { return m_flush_threshold; }
  void set_flush_threshold(uint64_t bytes) { m_flush_threshold = bytes; }
  // Whether `bytes` more may wait in the pending bytes.
  bool room_for(size_t bytes) const { return m_pending.size() + bytes <= m_hold_limit; }
  void set_hold_limit(size_t bytes) { m_hold_limit = bytes; }

  // Whether the writer holds bytes that its last flush could not write
  // for the disk's sake: ending it then parks them (below).
  bool parkable() const;
  // Ends a parkable writer: its bytes go on waiting, tried again once a
  // second, with the watch told of every try and of the end, and true is
  // answered. Any other writer is closed at once (false).
  static bool park(TrackWriter writer, std::shared_ptr<WriteWatch> watch);
  uint32_t block_count() const { return m_block_count; }
  uint64_t sample_count() const { return m_sample_count; }
  void add_samples(uint64_t count) { m_sample_count += count; }
  const std::filesystem::path& path() const { return m_path; }

  struct Lease;

 private:
  TrackWriter() = default;
  void close();
  result<void> write_block(std::span<const uint8_t> plaintext);
  static boost::asio::awaitable<void> drain(std::unique_ptr<Lease> lease, std::filesystem::path path);

  std::filesystem::path m_path;
  std::string m_scope;
  std::vector<uint8_t> m_pending;
  uint64_t m_flush_threshold = kDefaultFlushThreshold;
  size_t m_hold_limit = kDefaultHoldLimit;
  bool m_write_failed = false;  // the last write of a block failed (the disk, not the cipher)
  std::string m_error;          // its error's text
  int m_fd = -1;
  uint64_t m_end = 0;  // where the next block goes: the end of the file's content
  uint32_t m_block_count = 0;
  uint64_t m_sample_count = 0;
  std::unique_ptr<Lease> m_lease;  // this writer's claim on the path
};

// ------------------------------------------------------------ reading

// A track file open for reading: a regular file reached without following a
// link in its own place or in its folder's.
struct OpenTrack {
  files::UniqueFd fd;
  std::filesystem::path path;
  uint64_t size = 0;
  uint64_t device = 0, inode = 0;
};

// Opens the track at the path. Fails with "{path}: {reason}".
result<OpenTrack> open_track(const std::filesystem::path& path);
// Opens the name inside an open folder (whose path is given for the scope
// and the messages).
result<OpenTrack> open_track_at(int folder_fd, const std::filesystem::path& folder, const std::string& name);

// What a streamed read met.
struct ReadReport {
  uint64_t samples = 0;   // handed over, the silence in place of lost blocks included
  uint32_t damaged = 0;   // damaged stretches skipped (a track cut at 12 hours counts as one)
  std::string damage;     // what the first of them was, for the log
  bool whole() const { return damaged == 0; }
};

// Receives a track's samples in order from sample 0, in pieces.
using SampleSink = std::function<void(std::span<const int16_t>)>;

// Any track file as 16 kHz mono samples, handed to the sink piece by piece.
// Fails when the file cannot be opened, the key is not ready for an
// encrypted track, or nothing of it can be read as its kind; a damaged
// block only shows in the report.
result<ReadReport> stream_track(const OpenTrack& track, const SampleSink& sink);
result<ReadReport> stream_track(const std::filesystem::path& path, const SampleSink& sink);

// The length in seconds of an Opus track, read block by block.
result<double> opus_seconds(const OpenTrack& track);

// Whether a writer of the path (one that still writes, or whose bytes still
// wait for the disk) lives in this process.
bool track_being_written(const std::filesystem::path& path);

// The concatenated plaintext of all whole blocks of a block file; a damaged
// block fails it with the cipher's text.
result<std::vector<uint8_t>> read_blocks(const std::filesystem::path& path);

// Any track file as 16 kHz mono samples; a track that does not read whole
// fails with what was damaged.
result<std::vector<int16_t>> read_track(const std::filesystem::path& path);

// The samples of a WAV file's first "data" chunk.
result<std::vector<int16_t>> wav_samples(const std::filesystem::path& path);

// The folder of the temporary files that the conversion of other audio
// files (".m4a" and the like) writes: "zelt-convert" in the data directory.
std::filesystem::path conversion_folder();
// Removes what conversions of earlier runs left in that folder (a process
// ended while it converted); a conversion running now keeps its file.
// Called once at start-up.
void remove_conversion_leftovers();

// Every 2 bytes as one little-endian sample; a last odd byte is ignored.
std::vector<int16_t> read_pcm(std::span<const uint8_t> bytes);

}  // namespace zelt::recordings
