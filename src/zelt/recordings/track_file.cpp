#include "zelt/recordings/track_file.hpp"

#include "aac/aac.hpp"
#include "base/files.hpp"
#include "base/path_registry.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "local_audio/local_audio.hpp"
#include "runtime/runtime.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/cipher.hpp"
#include "zelt/recordings/write_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace zelt::recordings {
namespace fs = std::filesystem;

// ------------------------------------------------------------ small helpers

std::string scope(const fs::path& path) {
  std::string out(kScopePrefix);
  out += text::lossy_utf8(path.parent_path().filename().string());
  out += '/';
  out += text::lossy_utf8(path.filename().string());
  return out;
}

std::string track_stem(std::string_view file_name) {
  for (std::string_view suffix : {".pcm.enc", ".aac.enc", ".opus.enc", ".wav", ".m4a"}) {
    if (file_name.size() >= suffix.size() && file_name.substr(file_name.size() - suffix.size()) == suffix) {
      return std::string(file_name.substr(0, file_name.size() - suffix.size()));
    }
  }
  return std::string(file_name);
}

std::string iso(int64_t ms) {
  // Days since the epoch to a civil date (proleptic Gregorian), with floor
  // division so that instants before the epoch come out right.
  auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const int64_t days = floor_div(ms, 86'400'000);
  const int64_t in_day = ms - days * 86'400'000;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char out[96];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(in_day / 3'600'000), static_cast<long long>(in_day / 60'000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return out;
}

std::string uuid_v4() {
  uint8_t bytes[16] = {};
  bool random = false;
  if (std::FILE* device = std::fopen("/dev/urandom", "rbe")) {
    random = std::fread(bytes, 1, sizeof bytes, device) == sizeof bytes;
    std::fclose(device);
  }
  if (!random) {
    // Without the device the current time stands in, as 128 bits little-endian.
    auto nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (auto& byte : bytes) {
      byte = static_cast<uint8_t>(nanos & 0xff);
      nanos >>= 8;
    }
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::span<const uint8_t> all(bytes);
  return text::hex(all.subspan(0, 4)) + "-" + text::hex(all.subspan(4, 2)) + "-" + text::hex(all.subspan(6, 2)) + "-" +
         text::hex(all.subspan(8, 2)) + "-" + text::hex(all.subspan(10, 6));
}

std::vector<int16_t> read_pcm(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return out;
}

namespace {

using local_audio::kChunkOverhead;

std::string error_text(int code) { return std::strerror(code); }

uint32_t read_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Whether the bytes [from, size) are all zero (or there are none). The
// holes of a sparse file are skipped without reading them.
result<bool> only_zeros(int fd, uint64_t from, uint64_t size) {
  std::vector<uint8_t> piece;
  while (from < size) {
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return true;
    if (data > 0 && static_cast<uint64_t>(data) > from) from = static_cast<uint64_t>(data);
    if (from >= size) return true;
    piece.resize(static_cast<size_t>(std::min<uint64_t>(1024 * 1024, size - from)));
    const int64_t got = files::read_at(fd, piece, from);
    if (got < 0) return fail(error_text(static_cast<int>(-got)));
    if (got == 0) return true;  // the file was cut meanwhile
    const auto end = piece.begin() + got;
    if (std::find_if(piece.begin(), end, [](uint8_t b) { return b != 0; }) != end) return false;
    from += static_cast<uint64_t>(got);
  }
  return true;
}

// One writer per path at a time: a second open of a path waits on its
// claim until the writer that holds it is gone.
struct PathClaim {
  runtime::AsyncMutex mutex;
  // A writer of the path that ended with bytes the disk refused, and the
  // watch that hears of it: the path's drain (one at a time) tries them
  // again, and the next writer of the path takes them over. Only the holder
  // of the mutex touches these.
  std::optional<TrackWriter> parked;
  std::shared_ptr<WriteWatch> parked_watch;
  bool draining = false;
};

PathRegistry<PathClaim>& path_claims() {
  static PathRegistry<PathClaim> claims;
  return claims;
}

// The claims with a parked writer, for the process's end: what still waits
// then is lost, and said so.
struct ParkedWriters {
  std::mutex mutex;
  std::vector<std::weak_ptr<PathClaim>> claims;
  std::atomic<bool> open{true};
};

ParkedWriters& parked_writers() {
  static ParkedWriters registry;
  return registry;
}

// Once the runtime stops, nothing drains any more: every parked writer gets
// a last try, and what it still holds is reported as lost.
void drop_parked_at_stop() {
  static std::once_flag once;
  std::call_once(once, [] {
    runtime::at_stop([](std::chrono::steady_clock::time_point) {
      auto& registry = parked_writers();
      std::vector<std::shared_ptr<PathClaim>> claims;
      {
        std::lock_guard lock(registry.mutex);
        registry.open = false;
        for (const auto& weak : registry.claims) {
          if (auto claim = weak.lock()) claims.push_back(std::move(claim));
        }
        registry.claims.clear();
      }
      // The runtime's threads have ended: nothing else touches the claims.
      for (const auto& claim : claims) {
        claim->parked.reset();
        claim->parked_watch.reset();
      }
      return true;
    });
  });
}

// Tells the error log what a writer that ends still held: the bytes are lost.
void report_lost(const fs::path& path, std::span<const uint8_t> pending, const std::string& error) {
  const std::string name = path.filename().string();
  const double seconds = ends_with(name, ".opus.enc") ? opus_track::packets_seconds(pending)
                                                       : static_cast<double>(pending.size()) / 32000.0;
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.1f", seconds);
  error_log::report("zelt", std::string("запись встречи: не записано ") + amount + " с: " + error,
                    text::lossy_utf8(path.string()));
}

// Hands samples on until the longest track is reached.
class CappedSink {
 public:
  explicit CappedSink(const SampleSink& sink) : m_sink(sink) {}
  void put(std::span<const int16_t> samples) {
    const uint64_t room = kMaxTrackSamples - m_count;
    if (samples.size() > room) {
      m_cut = true;
      samples = samples.subspan(0, static_cast<size_t>(room));
    }
    if (samples.empty()) return;
    if (m_sink) m_sink(samples);
    m_count += samples.size();
  }
  void silence(uint64_t count) {
    static const std::vector<int16_t> zeros(4096, 0);
    while (count > 0 && !m_cut) {
      const auto take = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
      put(std::span<const int16_t>(zeros.data(), take));
      count -= take;
    }
  }
  // The report's own part: the count and a cut at the longest track.
  void finish(ReadReport& report) const {
    report.samples = m_count;
    if (m_cut) {
      if (report.damaged++ == 0) report.damage = "дорожка длиннее 12 часов — остальное не прочитано";
    }
  }

 private:
  const SampleSink& m_sink;
  uint64_t m_count = 0;
  bool m_cut = false;
};

void add_scan(ReadReport& report, const BlockScan& scan) {
  report.damaged += scan.damaged;
  if (report.damage.empty()) report.damage = scan.damage;
}

std::string described(const std::filesystem::path& path, int error) {
  return path.string() + ": " + files::stored_error_text(error);
}

result<OpenTrack> opened(int fd, const fs::path& path) {
  if (fd < 0) return fail(described(path, -fd));
  OpenTrack track;
  track.fd.reset(fd);
  track.path = path;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(described(path, errno));
  track.size = static_cast<uint64_t>(st.st_size);
  track.device = static_cast<uint64_t>(st.st_dev);
  track.inode = static_cast<uint64_t>(st.st_ino);
  return track;
}

// ------------------------------------------------------------ the kinds

result<ReadReport> stream_pcm(const OpenTrack& track, CappedSink& out) {
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  std::vector<int16_t> samples;
  std::optional<uint8_t> carry;  // the first byte of a sample split between blocks
  BOOST_OUTCOME_TRY(auto scan, scan_blocks(
                                   track.fd.get(), track.size, scope(track.path),
                                   [&](std::span<const uint8_t> plain) {
                                     samples.clear();
                                     size_t i = 0;
                                     if (carry && !plain.empty()) {
                                       samples.push_back(static_cast<int16_t>(*carry | (plain[0] << 8)));
                                       carry.reset();
                                       i = 1;
                                     }
                                     for (; i + 1 < plain.size(); i += 2) {
                                       samples.push_back(static_cast<int16_t>(plain[i] | (plain[i + 1] << 8)));
                                     }
                                     if (i < plain.size()) carry = plain[i];
                                     out.put(samples);
                                   },
                                   [&](uint64_t lost_bytes) {
                                     // The lost stretch keeps its place on the call's clock.
                                     carry.reset();
                                     out.silence(lost_bytes / 2);
                                   }));
  ReadReport report;
  add_scan(report, scan);
  return report;
}

result<ReadReport> stream_opus(const OpenTrack& track, CappedSink& out) {
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  opus_track::StreamDecoder decoder([&](std::span<const int16_t> piece) { out.put(piece); });
  std::optional<std::string> error;
  opus_track::RecordReader reader({[&](int64_t offset_ms) { decoder.segment(offset_ms); },
                                   [&](uint32_t timestamp, std::span<const uint8_t> payload) {
                                     if (error) return;
                                     if (auto done = decoder.packet(timestamp, payload); !done) error = done.error();
                                   }});
  BOOST_OUTCOME_TRY(auto scan, scan_blocks(track.fd.get(), track.size, scope(track.path),
                                           [&](std::span<const uint8_t> plain) { reader.feed(plain); },
                                           [&](uint64_t) { reader.drop_partial(); }));
  if (error) return fail(*error);
  decoder.finish();
  ReadReport report;
  add_scan(report, scan);
  return report;
}

result<ReadReport> stream_aac(const OpenTrack& track, CappedSink& out) {
  if (track.size > kMaxAacFile) return fail(described(track.path, EFBIG));
  std::vector<uint8_t> bytes(static_cast<size_t>(track.size));
  const int64_t got = files::read_at(track.fd.get(), bytes, 0);
  if (got < 0) return fail(described(track.path, static_cast<int>(-got)));
  bytes.resize(static_cast<size_t>(got));
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  BOOST_OUTCOME_TRY(auto plain, store->decrypt(scope(track.path), 0, bytes));
  std::vector<uint8_t>().swap(bytes);
  if (plain.size() < 8) return fail("дорожка повреждена");
  uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | plain[static_cast<size_t>(i)];
  BOOST_OUTCOME_TRY(aac::decode_to(std::span<const uint8_t>(plain).subspan(8), count,
                                   [&](std::span<const int16_t> piece) { out.put(piece); }));
  return ReadReport{};
}

// The walk over a WAV file's chunks stops after this many: a real file has
// a handful before its data.
constexpr int kMaxWavChunks = 4096;

result<ReadReport> stream_wav(const OpenTrack& track, CappedSink& out) {
  const int fd = track.fd.get();
  const uint64_t size = track.size;
  auto header_at = [&](uint64_t offset, uint8_t (&head)[8]) {
    return files::read_at(fd, std::span<uint8_t>(head, 8), offset) == 8;
  };
  if (size >= 20) {
    uint64_t at = 12;
    uint8_t head[8];
    for (int chunks = 0; at + 8 <= size && chunks < kMaxWavChunks; ++chunks) {
      if (!header_at(at, head)) return fail(described(track.path, EIO));
      const uint32_t chunk = read_le32(head + 4);
      if (std::memcmp(head, "data", 4) == 0) {
        const uint64_t start = at + 8;
        uint64_t end = std::min<uint64_t>(size, start + chunk);
        end = start + (end - start) / 2 * 2;
        std::vector<uint8_t> piece(64 * 1024);
        std::vector<int16_t> samples;
        for (uint64_t offset = start; offset < end;) {
          const auto want = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - offset));
          const int64_t got = files::read_at(fd, std::span<uint8_t>(piece.data(), want), offset);
          if (got < 0) return fail(described(track.path, static_cast<int>(-got)));
          if (got < 2) break;  // the file was cut while it was read
          samples = read_pcm(std::span<const uint8_t>(piece.data(), static_cast<size_t>(got)));
          out.put(samples);
          offset += static_cast<uint64_t>(got) / 2 * 2;
        }
        return ReadReport{};
      }
      at += 8 + uint64_t{chunk} + (chunk & 1);
    }
  }
  return fail(track.path.string() + ": нет звука");
}

constexpr std::string_view kConversionPrefix = "kimur-zelt-";
constexpr std::string_view kConversionSuffix = ".wav";

// Other audio files go through /usr/bin/ffmpeg, started with an argument
// list, into a temporary WAV file of the internal format. The converter
// reads the file this process opened, through this process's descriptor of
// it, so a link or a FIFO put in its place meanwhile is never reached; its
// output stops at the longest track. The temporary file lies in the
// conversion folder, locked while the conversion runs: a process ended
// mid-conversion leaves it there for the next start to remove.
result<ReadReport> stream_converted(const OpenTrack& track, CappedSink& out) {
  const fs::path folder = conversion_folder();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
  const fs::path temporary = folder / (std::string(kConversionPrefix) + uuid_v4() + std::string(kConversionSuffix));
  files::UniqueFd held(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!held) return fail(described(temporary, errno));
  (void)::flock(held.get(), LOCK_EX);
  const std::string source = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(track.fd.get());
  const std::string limit = std::to_string(kMaxTrackSamples * 2 + 4096);
  auto status = process::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", "file:" + source,
                                                 "-f", "wav", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1",
                                                 "-fs", limit, "file:" + temporary.string()});
  result<ReadReport> report = fail(track.path.string() + ": не читается");
  if (status && status.value() == 0) {
    auto converted = open_track(temporary);
    if (converted) {
      report = stream_wav(converted.value(), out);
      if (!report) report = fail(track.path.string() + ": не читается");
    }
  }
  fs::remove(temporary, ec);
  return report;
}

}  // namespace

// ------------------------------------------------------------ TrackWriter

struct TrackWriter::Lease {
  std::string key;
  std::shared_ptr<PathClaim> entry;
  std::optional<runtime::AsyncMutex::Guard> guard;
  ~Lease() {
    guard.reset();
    path_claims().leave(key);
  }
};

boost::asio::awaitable<result<TrackWriter>> TrackWriter::open(fs::path path) {
  auto store = ready_cipher();
  if (!store) co_return fail(kKeyUnavailable);
  auto lease = std::make_unique<Lease>();
  lease->key = path_key(path);
  lease->entry = path_claims().join(lease->key);
  lease->guard.emplace(co_await lease->entry->mutex.lock());
  // A writer of the path whose bytes still wait for the disk: this one
  // goes on with them.
  if (lease->entry->parked) {
    TrackWriter writer = std::move(*lease->entry->parked);
    lease->entry->parked.reset();
    lease->entry->parked_watch.reset();
    writer.m_lease = std::move(lease);
    co_return writer;
  }

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return fail(ec.message());
  }
  const int fd = files::open_stored(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (fd < 0) co_return fail(files::stored_error_text(-fd));

  TrackWriter writer;
  writer.m_fd = fd;
  writer.m_path = path;
  writer.m_scope = scope(path);
  writer.m_lease = std::move(lease);

  struct stat st{};
  if (::fstat(fd, &st) != 0) co_return fail(error_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);

  // The usual file is whole blocks to its end: their lengths are all it
  // takes to count them, and its last block reads under the index the
  // count gives it. A length no writer writes (zeros, above all), or a last
  // block out of its place (a block lost or copied before it), is left to
  // the full walk below.
  uint64_t at = 0;
  uint64_t last = 0;
  uint32_t blocks = 0;
  uint64_t samples = 0;
  uint8_t head[4];
  while (size - at >= 4) {
    if (files::read_at(fd, head, at) != 4) co_return fail(error_text(EIO));
    const uint32_t length = read_le32(head);
    if (!writable_length(length) || length > size - at - 4) break;
    ++blocks;
    samples += (length - kChunkOverhead) / 2;
    last = at;
    at += 4 + uint64_t{length};
  }
  if (at == size && blocks > 0) {
    std::vector<uint8_t> blob(static_cast<size_t>(size - last - 4));
    if (files::read_at(fd, blob, last + 4) != static_cast<int64_t>(blob.size())) co_return fail(error_text(EIO));
    if (!store->decrypt(writer.m_scope, blocks - 1, blob)) at = 0;
  }
  if (at == size) {
    writer.m_block_count = blocks;
    writer.m_sample_count = samples;
    writer.m_end = size;
    co_return writer;
  }

  // Otherwise the blocks are read to tell a torn tail from damage. Only a
  // torn tail with nothing readable after it is cut off, and so are zeros
  // after the last block (where the file system extended the file but the
  // data never landed): nothing can be lost by cutting them. After damage
  // the new blocks go behind everything the file holds, where readers find
  // them again, and the count goes on from the last block that read (with
  // the damaged stretches counted as the silence readers put in their
  // place).
  BOOST_OUTCOME_CO_TRY(auto scan, scan_blocks(fd, size, writer.m_scope, nullptr, nullptr));
  writer.m_block_count = scan.next_index;
  BOOST_OUTCOME_CO_TRY(const bool zeros, only_zeros(fd, scan.end, size));
  if (scan.torn || zeros) {
    if (::ftruncate(fd, static_cast<off_t>(scan.end)) != 0) co_return fail(error_text(errno));
    writer.m_end = scan.end;
    writer.m_sample_count = (scan.plaintext + scan.lost) / 2;
  } else {
    writer.m_end = size;
    // A damaged stretch at the end counts, for readers, as one lost block
    // once a block follows it: the next block takes the index after it, and
    // its bytes count as the silence readers put in its place.
    const uint64_t tail = size - scan.end;
    const uint64_t framing = 4 + kChunkOverhead;
    if (tail > 0) ++writer.m_block_count;
    writer.m_sample_count = (scan.plaintext + scan.lost + (tail > framing ? tail - framing : 0)) / 2;
  }
  co_return writer;
}

TrackWriter::TrackWriter(TrackWriter&& other) noexcept { *this = std::move(other); }

TrackWriter& TrackWriter::operator=(TrackWriter&& other) noexcept {
  if (this != &other) {
    close();
    m_path = std::move(other.m_path);
    m_scope = std::move(other.m_scope);
    m_pending = std::move(other.m_pending);
    m_flush_threshold = other.m_flush_threshold;
    m_hold_limit = other.m_hold_limit;
    m_write_failed = other.m_write_failed;
    m_error = std::move(other.m_error);
    m_fd = std::exchange(other.m_fd, -1);
    m_end = other.m_end;
    m_block_count = other.m_block_count;
    m_sample_count = other.m_sample_count;
    m_lease = std::move(other.m_lease);
  }
  return *this;
}

TrackWriter::~TrackWriter() { close(); }

void TrackWriter::close() {
  if (m_fd >= 0) {
    (void)flush();
    if (parkable()) {
      park(std::move(*this), nullptr);
      return;
    }
    if (!m_pending.empty()) report_lost(m_path, m_pending, m_error);
    ::close(m_fd);
    m_fd = -1;
  }
  m_lease.reset();
}

bool TrackWriter::parkable() const {
  return m_fd >= 0 && !m_pending.empty() && m_write_failed && m_lease && parked_writers().open;
}

bool TrackWriter::park(TrackWriter writer, std::shared_ptr<WriteWatch> watch) {
  if (!writer.parkable()) return false;
  fs::path path = writer.m_path;
  auto lease = std::move(writer.m_lease);
  // The writer holds its path's lock until here.
  PathClaim& claim = *lease->entry;
  claim.parked.emplace(std::move(writer));
  claim.parked_watch = std::move(watch);
  const bool start_drain = !std::exchange(claim.draining, true);
  {
    auto& registry = parked_writers();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.claims, [](const std::weak_ptr<PathClaim>& claim) { return claim.expired(); });
    registry.claims.push_back(lease->entry);
  }
  drop_parked_at_stop();
  lease->guard.reset();
  if (start_drain) runtime::spawn(drain(std::move(lease), std::move(path)));
  return true;
}

boost::asio::awaitable<void> TrackWriter::drain(std::unique_ptr<Lease> lease, fs::path path) {
  runtime::ExitHold hold;  // the exit gives the disk a while to take them
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(PacedFlush::kRetryPause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::shared_ptr<WriteWatch> watch;
    {
      auto guard = co_await lease->entry->mutex.lock();
      PathClaim& claim = *lease->entry;
      // A new writer of the path took the bytes over; when it parks them
      // again, a new drain starts.
      if (!claim.parked) {
        claim.draining = false;
        co_return;
      }
      watch = claim.parked_watch;
      auto flushed = claim.parked->flush();
      if (watch) watch->wrote(path, flushed);
      if (!claim.parked->pending().empty()) continue;
      claim.parked.reset();  // closes the file
      claim.parked_watch.reset();
      claim.draining = false;
    }
    // The path is let go before the end is told, so that whoever hears of
    // it finds the file free.
    lease.reset();
    if (watch) watch->closed(path);
    co_return;
  }
}

void TrackWriter::write(std::span<const int16_t> samples) {
  const size_t old = m_pending.size();
  m_pending.resize(old + samples.size() * 2);
  uint8_t* out = m_pending.data() + old;
  for (int16_t sample : samples) {
    const auto value = static_cast<uint16_t>(sample);
    *out++ = static_cast<uint8_t>(value & 0xff);
    *out++ = static_cast<uint8_t>(value >> 8);
  }
}

result<void> TrackWriter::write_block(std::span<const uint8_t> plaintext) {
  m_write_failed = false;
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  if (m_fd < 0) return fail(error_text(EBADF));
  BOOST_OUTCOME_TRY(auto blob, store->encrypt(m_scope, m_block_count, plaintext));
  const auto length = static_cast<uint32_t>(blob.size());
  std::vector<uint8_t> block;
  block.reserve(4 + blob.size());
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(length >> (8 * i)));
  block.insert(block.end(), blob.begin(), blob.end());

  // The block goes exactly behind the file's content. A write that fails
  // part-way is cut off again, so that the retry lands in the same place and
  // no half block is left between whole ones.
  size_t written = 0;
  while (written < block.size()) {
    const ssize_t n = ::pwrite(m_fd, block.data() + written, block.size() - written,
                               static_cast<off_t>(m_end + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      (void)::ftruncate(m_fd, static_cast<off_t>(m_end));
      m_write_failed = true;
      return fail(error_text(code));
    }
    written += static_cast<size_t>(n);
  }
  m_end += block.size();
  ++m_block_count;
  return ok();
}

result<void> TrackWriter::flush() {
  if (m_pending.empty()) return ok();
  // Bytes held through a long failure go out as several blocks, each small
  // enough for every reader.
  size_t done = 0;
  result<void> status = ok();
  while (done < m_pending.size()) {
    const size_t take = std::min<size_t>(m_pending.size() - done, kMaxBlockPlaintext);
    status = write_block(std::span<const uint8_t>(m_pending).subspan(done, take));
    if (!status) {
      m_error = status.error();
      break;
    }
    done += take;
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

bool track_being_written(const fs::path& path) {
  return path_claims().with(path_key(path), [](PathClaim* claim) { return claim != nullptr; });
}

// ------------------------------------------------------------ readers

fs::path conversion_folder() { return data_dir() / "zelt-convert"; }

void remove_conversion_leftovers() {
  const fs::path folder = conversion_folder();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return;
  files::UniqueFd folder_fd(dir);
  for (const auto& entry : files::list_folder(dir)) {
    const std::string_view name = entry.name;
    if (!entry.regular || name.substr(0, kConversionPrefix.size()) != kConversionPrefix ||
        !ends_with(name, kConversionSuffix)) {
      continue;
    }
    // A conversion that still runs (in this process or another) holds its
    // file locked.
    files::UniqueFd file(::openat(dir, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir, entry.name.c_str(), 0);
  }
}

result<OpenTrack> open_track(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return opened(files::open_stored(path, O_RDONLY | O_NOFOLLOW), path);
  const int dir = files::open_folder(folder);
  if (dir < 0) return fail(described(path, -dir));
  files::UniqueFd folder_fd(dir);
  return open_track_at(folder_fd.get(), folder, path.filename().string());
}

result<OpenTrack> open_track_at(int folder_fd, const fs::path& folder, const std::string& name) {
  return opened(files::open_stored_at(folder_fd, name, O_RDONLY | O_NOFOLLOW), folder / name);
}

result<ReadReport> stream_track(const OpenTrack& track, const SampleSink& sink) {
  const std::string name = track.path.filename().string();
  CappedSink out(sink);
  result<ReadReport> report = fail("");
  if (ends_with(name, ".pcm.enc")) {
    report = stream_pcm(track, out);
  } else if (ends_with(name, ".opus.enc")) {
    report = stream_opus(track, out);
  } else if (ends_with(name, ".aac.enc")) {
    report = stream_aac(track, out);
  } else if (ends_with(name, ".wav")) {
    report = stream_wav(track, out);
  } else {
    report = stream_converted(track, out);
  }
  if (report) out.finish(report.value());
  return report;
}

result<ReadReport> stream_track(const fs::path& path, const SampleSink& sink) {
  BOOST_OUTCOME_TRY(auto track, open_track(path));
  return stream_track(track, sink);
}

result<double> opus_seconds(const OpenTrack& track) {
  opus_track::DurationCounter counter;
  opus_track::RecordReader reader({[&](int64_t offset_ms) { counter.segment(offset_ms); },
                                   [&](uint32_t timestamp, std::span<const uint8_t>) { counter.packet(timestamp); }});
  BOOST_OUTCOME_TRY(auto scan, scan_blocks(track.fd.get(), track.size, scope(track.path),
                                           [&](std::span<const uint8_t> plain) { reader.feed(plain); },
                                           [&](uint64_t) { reader.drop_partial(); }));
  if (scan.blocks == 0 && scan.damaged > 0) return fail(scan.damage);
  return counter.seconds();
}

result<std::vector<uint8_t>> read_blocks(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto track, open_track(path));
  std::vector<uint8_t> out;
  BOOST_OUTCOME_TRY(auto scan, scan_blocks(track.fd.get(), track.size, scope(path),
                                           [&](std::span<const uint8_t> plain) {
                                             out.insert(out.end(), plain.begin(), plain.end());
                                           },
                                           nullptr));
  if (scan.damaged > 0) return fail(scan.damage);
  return out;
}

result<std::vector<int16_t>> read_track(const fs::path& path) {
  std::vector<int16_t> out;
  BOOST_OUTCOME_TRY(auto report,
                    stream_track(path, [&](std::span<const int16_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); }));
  if (!report.whole()) return fail(report.damage);
  return out;
}

result<std::vector<int16_t>> wav_samples(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto track, open_track(path));
  std::vector<int16_t> out;
  const SampleSink sink = [&](std::span<const int16_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  CappedSink capped(sink);
  BOOST_OUTCOME_TRY(stream_wav(track, capped));
  return out;
}

}  // namespace zelt::recordings
