#include "zelt/recordings/track_file.hpp"

#include "aac/aac.hpp"
#include "base/files.hpp"
#include "base/path_registry.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "local_audio/local_audio.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/cipher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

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

std::string error_text(int code) { return std::strerror(code); }

result<std::vector<uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path.string() + ": " + error_text(errno ? errno : ENOENT));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(path.string() + ": " + error_text(EIO));
  return bytes;
}

uint32_t read_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// The whole blocks of a block file: (offset of the blob, its length).
struct Walk {
  std::vector<std::pair<size_t, uint32_t>> blocks;
  size_t end = 0;  // end of the last whole block
};

Walk walk_blocks(std::span<const uint8_t> bytes) {
  Walk walk;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    const uint32_t length = read_le32(bytes.data() + at);
    if (length > bytes.size() - at - 4) break;
    walk.blocks.emplace_back(at + 4, length);
    at += 4 + size_t{length};
  }
  walk.end = at;
  return walk;
}

// One writer per path at a time: a second open of a path waits on its
// claim until the writer that holds it is gone.
struct PathClaim {
  runtime::AsyncMutex mutex;
};

PathRegistry<PathClaim>& path_claims() {
  static PathRegistry<PathClaim> claims;
  return claims;
}

// Compressed tracks are read with the AAC module's decoder unless another
// one has been put in its place.
AacDecoder& aac_slot() {
  static AacDecoder decoder = [](uint64_t count, std::span<const uint8_t> container) {
    return aac::decode(container, count);
  };
  return decoder;
}

}  // namespace

struct TrackWriter::Lease {
  std::string key;
  std::shared_ptr<PathClaim> entry;
  std::optional<runtime::AsyncMutex::Guard> guard;
  ~Lease() {
    guard.reset();
    path_claims().leave(key);
  }
};

// ------------------------------------------------------------ TrackWriter

boost::asio::awaitable<result<TrackWriter>> TrackWriter::open(fs::path path) {
  if (!ready_cipher()) co_return fail(kKeyUnavailable);
  auto lease = std::make_unique<Lease>();
  lease->key = path_key(path);
  lease->entry = path_claims().join(lease->key);
  lease->guard.emplace(co_await lease->entry->mutex.lock());

  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return fail(ec.message());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) co_return fail(error_text(errno));

  TrackWriter writer;
  writer.m_fd = fd;
  writer.m_path = path;
  writer.m_scope = scope(path);
  writer.m_lease = std::move(lease);

  // Count the whole blocks and cut off a torn tail, so the next block
  // directly follows the last whole one.
  std::vector<uint8_t> bytes;
  if (const int error = files::read_to_end(fd, bytes)) co_return fail(error_text(error));
  const Walk walk = walk_blocks(bytes);
  for (const auto& [offset, length] : walk.blocks) {
    writer.m_sample_count += length < local_audio::kChunkOverhead ? 0 : (length - local_audio::kChunkOverhead) / 2;
  }
  writer.m_block_count = static_cast<uint32_t>(walk.blocks.size());
  writer.m_end = walk.end;
  if (walk.end != bytes.size() && ::ftruncate(fd, static_cast<off_t>(walk.end)) != 0) {
    co_return fail(error_text(errno));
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
    ::close(m_fd);
    m_fd = -1;
  }
  m_lease.reset();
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

result<void> TrackWriter::flush() {
  if (m_pending.empty()) return ok();
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  if (m_fd < 0) return fail(error_text(EBADF));
  auto blob = store->encrypt(m_scope, m_block_count, m_pending);
  if (!blob) return fail(blob.error());
  std::vector<uint8_t> block(4 + blob.value().size());
  const auto length = static_cast<uint32_t>(blob.value().size());
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(block.data() + 4, blob.value().data(), blob.value().size());

  // The block goes exactly behind the last whole block. A write that fails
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
      return fail(error_text(code));
    }
    written += static_cast<size_t>(n);
  }
  m_end += block.size();
  ++m_block_count;
  m_pending.clear();
  return ok();
}

// ------------------------------------------------------------ readers

result<std::vector<uint8_t>> read_blocks(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto bytes, read_whole(path));
  auto store = ready_cipher();
  if (!store) return fail(kKeyUnavailable);
  const std::string name = scope(path);
  std::vector<uint8_t> out;
  const Walk walk = walk_blocks(bytes);
  for (size_t index = 0; index < walk.blocks.size(); ++index) {
    const auto [offset, length] = walk.blocks[index];
    auto plain = store->decrypt(name, static_cast<uint32_t>(index),
                                std::span<const uint8_t>(bytes.data() + offset, length));
    if (!plain) return fail(plain.error());
    out.insert(out.end(), plain.value().begin(), plain.value().end());
  }
  return out;
}

result<std::vector<int16_t>> wav_samples(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto bytes, read_whole(path));
  if (bytes.size() >= 20) {
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
      const uint32_t size = read_le32(bytes.data() + at + 4);
      if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
        const size_t start = at + 8;
        size_t end = std::min<size_t>(bytes.size(), start + size_t{size});
        end = start + (end - start) / 2 * 2;
        return read_pcm(std::span<const uint8_t>(bytes.data() + start, end - start));
      }
      at += 8 + size_t{size} + (size & 1);
    }
  }
  return fail(path.string() + ": нет звука");
}

void set_aac_decoder(AacDecoder decoder) { aac_slot() = std::move(decoder); }

result<std::vector<int16_t>> read_track(const fs::path& path) {
  const std::string name = path.filename().string();
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && std::string_view(name).substr(name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".pcm.enc")) {
    BOOST_OUTCOME_TRY(auto plain, read_blocks(path));
    return read_pcm(plain);
  }
  if (ends_with(".opus.enc")) {
    BOOST_OUTCOME_TRY(auto plain, read_blocks(path));
    return opus_track::decode(plain);
  }
  if (ends_with(".aac.enc")) {
    BOOST_OUTCOME_TRY(auto bytes, read_whole(path));
    auto store = ready_cipher();
    if (!store) return fail(kKeyUnavailable);
    BOOST_OUTCOME_TRY(auto plain, store->decrypt(scope(path), 0, bytes));
    if (plain.size() < 8) return fail("дорожка повреждена");
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | plain[static_cast<size_t>(i)];
    if (!aac_slot()) return fail(path.string() + ": не читается");
    return aac_slot()(count, std::span<const uint8_t>(plain).subspan(8));
  }
  if (ends_with(".wav")) return wav_samples(path);

  // Other audio files go through /usr/bin/ffmpeg, started with an
  // argument list, into a temporary WAV file of the internal format. The
  // "file:" prefix keeps a name like "concat:..." a plain file name.
  const fs::path temporary = fs::temp_directory_path() / ("kimur-zelt-" + uuid_v4() + ".wav");
  auto status = process::run("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", "file:" + path.string(), "-f", "wav",
                                        "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", temporary.string()});
  result<std::vector<int16_t>> out = fail(path.string() + ": не читается");
  if (status && status.value() == 0) out = wav_samples(temporary);
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return out;
}

}  // namespace zelt::recordings
