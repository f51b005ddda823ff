#include "zelt/video/platform.hpp"

#include "base/json_input.hpp"
#include "base/text.hpp"
#include "runtime/channels.hpp"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zelt::video::platform {
namespace {

NativeCalls& calls_slot() {
  static NativeCalls calls;
  return calls;
}

// A process-wide optional value behind its own mutex.
template <class T>
class Slot {
 public:
  // Puts the value in; what was there is handed back (to be dropped outside
  // the lock).
  std::optional<T> put(T value) {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_value, std::move(value));
  }
  std::optional<T> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_value, std::nullopt);
  }
  // Runs the function on the value while holding the slot.
  template <class F>
  void with(F&& f) {
    std::lock_guard lock(m_mutex);
    if (m_value) f(*m_value);
  }

 private:
  std::mutex m_mutex;
  std::optional<T> m_value;
};

using BoolReply = std::shared_ptr<runtime::Oneshot<bool>>;
using SizeReply = std::shared_ptr<runtime::Oneshot<std::optional<std::pair<uint32_t, uint32_t>>>>;
using TextReply = std::shared_ptr<runtime::Oneshot<std::string>>;

Slot<std::string>& cameras_done() { static Slot<std::string> s; return s; }
Slot<BoolReply>& camera_done() { static Slot<BoolReply> s; return s; }
Slot<std::shared_ptr<media::VideoSource>>& camera_source() { static Slot<std::shared_ptr<media::VideoSource>> s; return s; }
Slot<SizeReply>& screen_done() { static Slot<SizeReply> s; return s; }
Slot<std::shared_ptr<media::VideoSource>>& screen_source() { static Slot<std::shared_ptr<media::VideoSource>> s; return s; }
Slot<std::function<void()>>& screen_stopped() { static Slot<std::function<void()>> s; return s; }
Slot<TextReply>& sources_done() { static Slot<TextReply> s; return s; }

// The waiters of camera switches in the order they were asked for: the
// native layer answers them one by one in that order, and every one counts
// (a later choice does not make an earlier answer stale there).
class Replies {
 public:
  void push(BoolReply reply) {
    std::lock_guard lock(m_mutex);
    m_waiting.push_back(std::move(reply));
  }
  BoolReply pop() {
    std::lock_guard lock(m_mutex);
    if (m_waiting.empty()) return nullptr;
    BoolReply reply = std::move(m_waiting.front());
    m_waiting.pop_front();
    return reply;
  }

 private:
  std::mutex m_mutex;
  std::deque<BoolReply> m_waiting;
};
Replies& camera_switches() { static Replies r; return r; }

// Text for the C interface; nothing when it holds a NUL byte.
std::optional<std::string> c_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// A dropped one-shot ends its waiter as a failure.
template <class Reply>
void drop(std::optional<Reply> reply) {
  if (reply && *reply) (*reply)->drop();
}

// NV12 planes for pictures on their way to the stage. The stage copies what
// it is given, so a set of planes is needed only while it is handed over; a
// few sets serve every participant's reader in turn. Planes made afresh for
// each picture cost more than the conversion itself: at 720p each one maps
// and clears 1.4 MB that the system then has to fault in page by page.
struct Planes {
  std::vector<uint8_t> luma;
  std::vector<uint8_t> chroma;
};

class PlaneSets {
 public:
  std::unique_ptr<Planes> take() {
    std::lock_guard lock(m_mutex);
    if (m_free.empty()) return std::make_unique<Planes>();
    auto planes = std::move(m_free.back());
    m_free.pop_back();
    return planes;
  }
  // Sets beyond the few kept are freed, outside the lock.
  void give_back(std::unique_ptr<Planes> planes) {
    std::lock_guard lock(m_mutex);
    if (m_free.size() < kKept) m_free.push_back(std::move(planes));
  }

 private:
  // As many as readers usually convert at once; a burst makes a few more.
  static constexpr size_t kKept = 4;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Planes>> m_free;
};

PlaneSets& plane_sets() {
  static PlaneSets sets;
  return sets;
}

kimur_pixel_buffer native_of(const media::PixelBuffer& picture) {
  kimur_pixel_buffer out{};
  out.format = picture.format == media::PixelBuffer::Format::I420   ? KIMUR_PIXEL_I420
               : picture.format == media::PixelBuffer::Format::BGRA ? KIMUR_PIXEL_BGRA
                                                                    : KIMUR_PIXEL_NV12;
  out.width = static_cast<int32_t>(picture.width);
  out.height = static_cast<int32_t>(picture.height);
  for (int i = 0; i < 3; ++i) {
    out.planes[i] = picture.planes[i];
    out.strides[i] = picture.strides[i];
  }
  return out;
}

media::PixelBuffer picture_of(const kimur_pixel_buffer& buffer) {
  media::PixelBuffer out;
  out.format = buffer.format == KIMUR_PIXEL_I420   ? media::PixelBuffer::Format::I420
               : buffer.format == KIMUR_PIXEL_BGRA ? media::PixelBuffer::Format::BGRA
                                                   : media::PixelBuffer::Format::NV12;
  out.width = buffer.width > 0 ? static_cast<uint32_t>(buffer.width) : 0;
  out.height = buffer.height > 0 ? static_cast<uint32_t>(buffer.height) : 0;
  for (int i = 0; i < 3; ++i) {
    out.planes[i] = buffer.planes[i];
    out.strides[i] = buffer.strides[i];
  }
  return out;
}

void feed(Slot<std::shared_ptr<media::VideoSource>>& slot, const kimur_pixel_buffer* buffer, int64_t timestamp_us) {
  if (!buffer) return;
  // The source copies the picture before the native layer takes it back.
  slot.with([&](std::shared_ptr<media::VideoSource>& source) { source->push(picture_of(*buffer), timestamp_us); });
}

}  // namespace

void set_native_calls(const NativeCalls& calls) { calls_slot() = calls; }
const NativeCalls& native_calls() { return calls_slot(); }

void show(const std::string& id, const media::VideoFrameBuffer& buffer, int32_t rotation) {
  auto name = c_text(id);
  if (!name) return;
  // A decoded picture lends its planes: the stage reads them, scaled to its
  // tile, before the call returns, and nothing is copied at full size.
  if (const auto lent = buffer.planes()) {
    const kimur_pixel_buffer picture = native_of(*lent);
    native_calls().video_frame(name->c_str(), &picture, rotation);
    return;
  }
  // Otherwise the stage takes NV12 planes and copies them; hardware
  // decoders' own buffers do not occur on this platform.
  const uint32_t width = buffer.width();
  const uint32_t height = buffer.height();
  const uint32_t even = (width + 1) & ~1u;
  auto planes = plane_sets().take();
  // Every sample of both planes is written, so planes kept from an earlier
  // picture need no clearing.
  planes->luma.resize(size_t{width} * height);
  planes->chroma.resize(size_t{even} * ((height + 1) / 2));
  if (width > 0 && height > 0) {
    buffer.to_nv12(planes->luma.data(), static_cast<int>(width), planes->chroma.data(), static_cast<int>(even));
  }
  native_calls().video_frame_nv12(name->c_str(), static_cast<int32_t>(width), static_cast<int32_t>(height),
                                  planes->luma.data(), static_cast<int32_t>(width), planes->chroma.data(),
                                  static_cast<int32_t>(even), rotation);
  plane_sets().give_back(std::move(planes));
}

void layout(const TilePlacement& p) {
  auto name = c_text(p.id);
  if (!name) return;
  const int32_t mode = p.contain ? 1 : p.top ? 2 : 0;
  native_calls().video_layout(name->c_str(), p.x, p.y, p.w, p.h, p.r, mode, p.vh, p.z, p.px, p.py,
                              p.matrix ? p.matrix->data() : nullptr);
}

// ------------------------------------------------------------ camera

void on_cameras(const char* json) {
  if (json) cameras_done().put(text::lossy_utf8(json));
}

nlohmann::json camera_devices() {
  native_calls().camera_devices(&on_cameras);
  auto text = cameras_done().take();
  if (!text) return nullptr;
  auto parsed = zelt::json_input::parse(*text);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

boost::asio::awaitable<bool> camera_select(std::string id) {
  auto name = c_text(id);
  if (!name) co_return false;
  auto reply = std::make_shared<runtime::Oneshot<bool>>();
  camera_switches().push(reply);
  native_calls().camera_select(name->c_str(), &on_camera_switched);
  auto answer = co_await reply->receive();
  co_return answer.value_or(false);
}

void on_camera_switched(int32_t ok) {
  if (auto reply = camera_switches().pop()) reply->send(ok == 1);
}

boost::asio::awaitable<bool> camera_start(std::shared_ptr<media::VideoSource> source) {
  auto reply = std::make_shared<runtime::Oneshot<bool>>();
  drop(camera_done().put(reply));
  camera_source().put(std::move(source));
  native_calls().camera_start(&on_camera_frame, &on_camera_started);
  auto answer = co_await reply->receive();
  co_return answer.value_or(false);
}

void on_camera_started(int32_t ok) {
  if (auto reply = camera_done().take(); reply && *reply) (*reply)->send(ok == 1);
}

void on_camera_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us) {
  feed(camera_source(), buffer, timestamp_us);
}

void camera_stop() {
  native_calls().camera_stop();
  camera_source().take();
}

// ------------------------------------------------------------ screen

boost::asio::awaitable<std::optional<std::pair<uint32_t, uint32_t>>> screen_start(
    std::string source_id, std::shared_ptr<media::VideoSource> source, std::function<void()> on_stop) {
  auto name = c_text(source_id);
  if (!name) co_return std::nullopt;
  auto reply = std::make_shared<runtime::Oneshot<std::optional<std::pair<uint32_t, uint32_t>>>>();
  drop(screen_done().put(reply));
  screen_source().put(std::move(source));
  screen_stopped().put(std::move(on_stop));
  native_calls().screen_start(name->c_str(), &on_screen_frame, &on_screen_stopped, &on_screen_started);
  auto answer = co_await reply->receive();
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

void on_screen_started(int32_t ok, int32_t width, int32_t height) {
  auto reply = screen_done().take();
  if (!reply || !*reply) return;
  if (ok == 1) {
    (*reply)->send(std::make_pair(static_cast<uint32_t>(std::max(width, 0)), static_cast<uint32_t>(std::max(height, 0))));
  } else {
    (*reply)->send(std::nullopt);
  }
}

void on_screen_frame(const kimur_pixel_buffer* buffer, int64_t timestamp_us) {
  feed(screen_source(), buffer, timestamp_us);
}

void on_screen_stopped() {
  if (auto action = screen_stopped().take(); action && *action) (*action)();
}

void screen_stop() {
  screen_stopped().take();  // a stop asked for is never reported as ended by itself
  native_calls().screen_stop();
  screen_source().take();
}

void on_sources(const char* json) {
  auto reply = sources_done().take();
  if (reply && *reply) (*reply)->send(json ? text::lossy_utf8(json) : std::string("[]"));
}

boost::asio::awaitable<std::string> screen_sources() {
  auto reply = std::make_shared<runtime::Oneshot<std::string>>();
  drop(sources_done().put(reply));
  native_calls().screen_sources(&on_sources);
  auto answer = co_await reply->receive();
  co_return answer.value_or("[]");
}

}  // namespace zelt::video::platform
