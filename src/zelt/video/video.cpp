#include "zelt/video/video.hpp"

#include "zelt/stream_stop.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace zelt::video {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, double> aspects;  // WITH_FRAMES
  // Ids forgotten and not watched again since: frames still in flight for
  // them, or sent by a server that has not yet stopped, are not shown.
  std::set<std::string> hidden;
};

Registry& registry() {
  static Registry r;
  return r;
}

// One delivery task's hold on its id. A frame is marked and shown under the
// delivery's own lock, and a newer delivery of the id takes that lock before
// it takes over, so no frame of a replaced delivery shows up afterwards.
struct Delivery {
  explicit Delivery(std::shared_ptr<media::VideoStream> stream) : stream(std::move(stream)) {}
  std::shared_ptr<media::VideoStream> stream;
  std::mutex mutex;
  bool replaced = false;  // guarded by mutex
};

// The delivery task of each id. Forgetting an id leaves its task running: a
// track that was switched off may come back on the same receiver without a
// new track, and only the running task would show its frames again once the
// id is watched again.
struct Deliveries {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Delivery>> current;
};

// Stops a replaced delivery's frames from showing; its stream is closed.
void end_delivery(const std::shared_ptr<Delivery>& delivery) {
  {
    std::lock_guard lock(delivery->mutex);
    delivery->replaced = true;
  }
  delivery->stream->close();
}

Deliveries& deliveries() {
  static Deliveries d;
  return d;
}

double number_or(const nlohmann::json& object, const char* key, double fallback) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return fallback;
  return found->get<double>();
}

}  // namespace

std::optional<double> aspect_of(uint32_t width, uint32_t height, int rotation) {
  if (width == 0 || height == 0) return std::nullopt;
  const bool turned = rotation == 90 || rotation == 270;
  const double ratio = turned ? double(height) / width : double(width) / height;
  return std::round(ratio * 1000.0) / 1000.0;
}

void mark(const std::string& id, std::optional<double> aspect) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!aspect) {
    r.aspects.erase(id);
    return;
  }
  auto found = r.aspects.find(id);
  if (found != r.aspects.end() && found->second == *aspect) return;
  r.aspects[id] = *aspect;
}

namespace {

// Out of the registry, and the stage's tile removed.
void remove_tile(const std::string& id) {
  mark(id, std::nullopt);
  if (id.find('\0') == std::string::npos) platform::native_calls().video_remove(id.c_str());
}

}  // namespace

void forget(const std::string& id) {
  // A frame being shown right now finishes before the tile goes.
  std::shared_ptr<Delivery> delivery;
  {
    auto& d = deliveries();
    std::lock_guard lock(d.mutex);
    if (auto found = d.current.find(id); found != d.current.end()) delivery = found->second;
  }
  std::unique_lock<std::mutex> showing;
  if (delivery) showing = std::unique_lock(delivery->mutex);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.hidden.insert(id);
  }
  remove_tile(id);
}

void watch(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.hidden.erase(id);
}

namespace {

bool is_hidden(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.hidden.count(id) > 0;
}

}  // namespace

bool has_frame(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.aspects.count(id) > 0;
}

std::optional<double> aspect(const std::string& id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.aspects.find(id);
  if (found == r.aspects.end()) return std::nullopt;
  return found->second;
}

boost::asio::awaitable<void> receive(std::string id, std::shared_ptr<media::VideoTrack> track,
                                     std::shared_ptr<runtime::Watch<bool>> stop) {
  std::shared_ptr<media::VideoStream> stream(track->open_stream());
  if (!stream) co_return;
  auto delivery = std::make_shared<Delivery>(stream);
  {
    std::shared_ptr<Delivery> old;
    {
      auto& d = deliveries();
      std::lock_guard lock(d.mutex);
      old = std::exchange(d.current[id], delivery);
    }
    if (old) end_delivery(old);
  }
  bool logged = false;
  {
    const CloseAtStop<media::VideoFrame> at_stop(co_await boost::asio::this_coro::executor, stream, stop,
                                                 stop->version());
    for (;;) {
      auto frame = co_await stream->next();
      if (!frame || !frame->buffer) break;
      const auto& buffer = *frame->buffer;
      std::lock_guard lock(delivery->mutex);
      if (delivery->replaced) break;
      if (is_hidden(id)) continue;
      if (auto ratio = aspect_of(buffer.width(), buffer.height(), frame->rotation)) mark(id, ratio);
      if (!logged) {
        std::fprintf(stderr, "[zelt] видео %s: %u×%u, %s\n", id.c_str(), buffer.width(), buffer.height(),
                     buffer.is_native() ? "аппаратный декодер (без копий)" : "программный декодер (I420 → NV12)");
        logged = true;
      }
      platform::show(id, buffer, frame->rotation);
    }
  }
  stream->close();
  // Only the id's own task removes its tile: a newer task of the same id (a
  // track received again) keeps it. The id stays watched: a track that ends
  // is not a track that is no longer wanted.
  bool own = false;
  {
    auto& d = deliveries();
    std::lock_guard lock(d.mutex);
    auto found = d.current.find(id);
    own = found != d.current.end() && found->second == delivery;
    if (own) d.current.erase(found);
  }
  if (own) remove_tile(id);
}

std::vector<TilePlacement> parse_layout(const nlohmann::json& tiles, double vh) {
  std::vector<TilePlacement> out;
  if (!tiles.is_array()) return out;
  for (const auto& tile : tiles) {
    if (!tile.is_object()) continue;
    auto id = tile.find("id");
    if (id == tile.end() || !id->is_string()) continue;
    TilePlacement p;
    p.id = id->get<std::string>();
    p.x = number_or(tile, "x", 0);
    p.y = number_or(tile, "y", 0);
    p.w = number_or(tile, "w", 0);
    p.h = number_or(tile, "h", 0);
    p.r = number_or(tile, "r", 0);
    auto fit = tile.find("fit");
    p.contain = fit != tile.end() && fit->is_string() && fit->get<std::string>() == "contain";
    auto top = tile.find("top");
    p.top = top != tile.end() && (top->is_number_integer() || top->is_number_unsigned()) && top->get<int64_t>() == 1;
    p.z = number_or(tile, "z", 1);
    p.px = number_or(tile, "px", 0);
    p.py = number_or(tile, "py", 0);
    if (auto m = tile.find("m"); m != tile.end() && m->is_array() && m->size() == 16) {
      std::array<double, 16> matrix{};
      bool numbers = true;
      for (size_t i = 0; i < 16; ++i) {
        if (!(*m)[i].is_number()) {
          numbers = false;
          break;
        }
        matrix[i] = (*m)[i].get<double>();
      }
      if (numbers) p.matrix = matrix;
    }
    p.vh = vh;
    out.push_back(std::move(p));
  }
  return out;
}

void layout(const nlohmann::json& tiles, double vh) {
  for (const auto& placement : parse_layout(tiles, vh)) platform::layout(placement);
}

int32_t mode_of(const TilePlacement& placement) { return placement.contain ? 1 : placement.top ? 2 : 0; }

}  // namespace zelt::video
