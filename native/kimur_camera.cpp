// The camera on GStreamer: cameras found by the device monitor ("Video/Source"),
// one capture pipeline (camera ! [JPEG decoder] ! convert ! NV12 ! appsink)
// kept from the first successful start to the end of the process, and every
// frame shown mirrored in the stage's "local-camera" tile and handed to the
// caller's frame callback.
// Starts, stops and camera changes run one after another on the camera's own
// thread; frames arrive on the pipeline's streaming thread.
#include "camera_format.hpp"
#include "kimur_capture.h"
#include "kimur_capture_testing.hpp"
#include "kimur_video.h"
#include "video_stage.hpp"

#include "base/result.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The stage tile of the own camera's preview.
constexpr const char* kLocalTile = "local-camera";

void log_line(const std::string& text) { std::fprintf(stderr, "[kimur] %s\n", text.c_str()); }

bool gst_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
  return ready;
}

// A serial queue on one thread of its own ("ru.kimur.zelt.camera").
class SerialQueue {
 public:
  void post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
    if (!m_started) {
      m_started = true;
      std::thread([this] { run(); }).detach();
    }
    m_wake.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return !m_work.empty(); });
        work = std::move(m_work.front());
        m_work.pop_front();
      }
      work();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_work;
  bool m_started = false;
};

SerialQueue& camera_queue() {
  static SerialQueue* queue = new SerialQueue;  // its thread runs until the process ends
  return *queue;
}

// One camera as discovered; `device` is null for a test camera.
struct Device {
  std::string id;
  std::string name;
  GstDevice* device = nullptr;
  kimur::capture::testing::FakeCamera fake;  // test cameras only
};

struct Devices {
  std::vector<Device> list;
  Devices() = default;
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;
  ~Devices() {
    for (auto& d : list)
      if (d.device) gst_object_unref(d.device);
  }
};

// The capture kept from the first successful start. Its pipeline is never
// null: a camera that cannot replace it leaves it in place.
struct Camera {
  GstElement* pipeline = nullptr;
  std::string device_id;  // the camera the pipeline captures
  kimur_frame_callback on_frame = nullptr;
  bool running = false;  // touched on the camera queue only
};

// The process-wide camera state, behind one lock: the choice is written by
// callers, the camera by the queue, and both are read on either side.
struct State {
  std::mutex mutex;
  std::optional<std::string> chosen;
  Camera* camera = nullptr;
  std::optional<std::vector<kimur::capture::testing::FakeCamera>> fakes;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string device_id(GstDevice* device) {
  std::string id;
  if (GstStructure* props = gst_device_get_properties(device)) {
    for (const char* key : {"device.path", "api.v4l2.path", "object.path", "node.name"}) {
      if (const char* value = gst_structure_get_string(props, key)) {
        id = value;
        break;
      }
    }
    gst_structure_free(props);
  }
  if (id.empty()) {
    gchar* name = gst_device_get_display_name(device);
    id = name ? name : "";
    g_free(name);
  }
  return id;
}

void discover(Devices& out) {
  std::optional<std::vector<kimur::capture::testing::FakeCamera>> fakes;
  {
    std::lock_guard lock(state().mutex);
    fakes = state().fakes;
  }
  if (fakes) {
    for (const auto& fake : *fakes) out.list.push_back(Device{fake.id, fake.name, nullptr, fake});
    return;
  }
  if (!gst_ready()) return;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* item = devices; item; item = item->next) {
    auto* device = GST_DEVICE(item->data);
    gchar* name = gst_device_get_display_name(device);
    out.list.push_back(Device{device_id(device), name ? name : "", GST_DEVICE(gst_object_ref(device)), {}});
    g_free(name);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
}

// The camera a start would use: the chosen one when present, else the
// first one the system lists.
const Device* selected(const Devices& devices) {
  std::optional<std::string> chosen;
  {
    std::lock_guard lock(state().mutex);
    chosen = state().chosen;
  }
  if (chosen)
    for (const auto& d : devices.list)
      if (d.id == *chosen) return &d;
  return devices.list.empty() ? nullptr : &devices.list.front();
}

// The formats the camera offers, as caps text.
std::string caps_of(const Device& device) {
  if (!device.device) return device.fake.caps;
  GstCaps* caps = gst_device_get_caps(device.device);
  if (!caps) return {};
  gchar* text = gst_caps_to_string(caps);
  std::string out = text ? text : "";
  g_free(text);
  gst_caps_unref(caps);
  return out;
}

// A test camera: a live test picture, JPEG-encoded when it offers JPEG only,
// or the source it names.
GstElement* make_fake_source(const kimur::capture::testing::FakeCamera& fake) {
  const bool jpeg = fake.caps.rfind("image/jpeg", 0) == 0;
  const std::string description = !fake.source.empty()
                                      ? fake.source
                                      : "videotestsrc is-live=true pattern=" + fake.pattern +
                                            (jpeg ? " ! video/x-raw,width=1280,height=720 ! jpegenc" : "");
  GError* error = nullptr;
  GstElement* source = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (error) g_error_free(error);
  return source;
}

GstElement* make_source(const Device& device) {
  if (!gst_ready()) return nullptr;
  if (device.device) return gst_device_create_element(device.device, nullptr);
  return make_fake_source(device.fake);
}

int64_t timestamp_us(GstElement* sink, GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return 0;
  // The buffer's running time on the pipeline clock, which is the monotonic
  // system clock: the same time line for every frame of every start.
  const GstClockTime base = gst_element_get_base_time(sink);
  return static_cast<int64_t>((GST_BUFFER_PTS(buffer) + base) / 1000);
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* camera = static_cast<Camera*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoFrame frame;
  if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
      gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
    kimur_pixel_buffer picture{};
    picture.format = KIMUR_PIXEL_NV12;
    picture.width = GST_VIDEO_FRAME_WIDTH(&frame);
    picture.height = GST_VIDEO_FRAME_HEIGHT(&frame);
    for (int plane = 0; plane < 2; ++plane) {
      picture.planes[plane] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
      picture.strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    }
    // The self view first, mirrored as a mirror shows the user, then the
    // call's video source. A tile placed anew starts unmirrored, so every
    // frame makes sure of it.
    kimur::video::mirror(kLocalTile);
    kimur_video_frame(kLocalTile, &picture, 0);
    if (camera->on_frame) camera->on_frame(&picture, timestamp_us(GST_ELEMENT(sink), buffer));
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// source ! capsfilter (the camera's mode) ! [jpegdec] ! videoconvert ! NV12
// ! appsink. Takes the source; nothing when the parts cannot be joined.
GstElement* build_pipeline(GstElement* source, const std::string& caps, Camera* camera) {
  const auto mode = kimur::capture::capture_mode(kimur::capture::camera_modes(caps));
  const bool jpeg = mode && mode->jpeg;
  GstElement* pipeline = gst_pipeline_new("ru.kimur.zelt.camera");
  GstElement* prefer = gst_element_factory_make("capsfilter", nullptr);
  GstElement* decode = jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* format = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!pipeline || !prefer || (jpeg && !decode) || !convert || !format || !sink) {
    for (GstElement* e : {pipeline, prefer, decode, convert, format, sink, source})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return nullptr;
  }
  GstCaps* preferred = gst_caps_from_string(kimur::capture::capture_caps(mode).c_str());
  g_object_set(prefer, "caps", preferred, nullptr);
  gst_caps_unref(preferred);
  GstCaps* nv12 = gst_caps_from_string("video/x-raw,format=NV12");
  g_object_set(format, "caps", nv12, nullptr);
  gst_caps_unref(nv12);
  // Late frames are dropped rather than queued.
  g_object_set(sink, "max-buffers", 1u, "drop", TRUE, "sync", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, camera, nullptr);
  // Nobody reads the pipeline's messages (a camera failing after the start is
  // not reported), so they are dropped instead of piling up for the whole call.
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  gst_bin_add_many(GST_BIN(pipeline), source, prefer, convert, format, sink, nullptr);
  bool linked = false;
  if (decode) {
    gst_bin_add(GST_BIN(pipeline), decode);
    linked = gst_element_link_many(source, prefer, decode, convert, format, sink, nullptr);
  } else {
    linked = gst_element_link_many(source, prefer, convert, format, sink, nullptr);
  }
  if (!linked) {
    gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

void drop_pipeline(GstElement* pipeline) {
  if (!pipeline) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

Camera* current_camera() {
  std::lock_guard lock(state().mutex);
  return state().camera;
}

// A capture of the camera for `camera`, with the device open but not yet
// running; or the failure's text.
zelt::result<GstElement*> open_capture(const Device& device, Camera* camera) {
  GstElement* source = make_source(device);
  if (!source) return zelt::fail("камера недоступна");
  GstElement* pipeline = build_pipeline(source, caps_of(device), camera);
  if (!pipeline) return zelt::fail("камера: нет вывода");
  // Opening the device happens on the way to READY; a camera held by another
  // program, or whose device cannot be opened, refuses it.
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    drop_pipeline(pipeline);
    return zelt::fail("камера занята");
  }
  return pipeline;
}

// The first start: find, open and run the camera. The failure text, or nothing.
std::optional<std::string> first_start(kimur_frame_callback on_frame) {
  Devices devices;
  discover(devices);
  const Device* device = selected(devices);
  if (!device) return "камера не найдена";
  auto camera = std::make_unique<Camera>();
  camera->on_frame = on_frame;
  auto opened = open_capture(*device, camera.get());
  if (!opened) return opened.error();
  camera->pipeline = opened.value();
  camera->device_id = device->id;
  gst_element_set_state(camera->pipeline, GST_STATE_PLAYING);
  camera->running = true;
  std::lock_guard lock(state().mutex);
  state().camera = camera.release();
  return std::nullopt;
}

void start_on_queue(kimur_frame_callback on_frame, kimur_state_callback on_state) {
  if (Camera* camera = current_camera()) {
    // The kept camera keeps the frame callback it was made with.
    gst_element_set_state(camera->pipeline, GST_STATE_PLAYING);
    camera->running = true;
    if (on_state) on_state(1);
    return;
  }
  if (auto failure = first_start(on_frame)) {
    log_line(*failure);
    if (on_state) on_state(0);
    return;
  }
  if (on_state) on_state(1);
}

// Switches the kept capture to the camera a start would now use: the chosen
// one, or the first one listed when the chosen one is not there. The new
// camera is opened before the one in use is let go, so a camera that cannot
// be opened leaves the working one running, and chosen, as it was. Answers
// 1 when the choice is in effect, 0 when the camera in use stays.
int32_t select_on_queue(const std::string& chosen) {
  Camera* camera = current_camera();
  if (!camera) return 1;  // the choice takes effect at the first start
  Devices devices;
  discover(devices);
  const Device* device = selected(devices);
  zelt::result<GstElement*> opened = zelt::fail("камера не найдена");
  if (device) opened = open_capture(*device, camera);
  if (!opened) {
    log_line(opened.error());
    // The camera in use is the chosen one again, unless a newer choice
    // came meanwhile (its own switch follows on this queue).
    std::lock_guard lock(state().mutex);
    if (state().chosen == chosen) state().chosen = camera->device_id;
    return 0;
  }
  drop_pipeline(std::exchange(camera->pipeline, opened.value()));
  camera->device_id = device->id;
  // A stopped capture keeps its new camera closed until the next start.
  gst_element_set_state(camera->pipeline, camera->running ? GST_STATE_PLAYING : GST_STATE_NULL);
  return 1;
}

void stop_on_queue() {
  Camera* camera = current_camera();
  if (camera && camera->pipeline) {
    // Down to NULL so the device is released (and its light goes off); no
    // frame comes after this returns.
    gst_element_set_state(camera->pipeline, GST_STATE_NULL);
    camera->running = false;
  }
  // The self view does not keep the last picture of a camera that is off.
  kimur::video::flush(kLocalTile);
}

}  // namespace

namespace kimur::capture::testing {

void use_cameras(std::optional<std::vector<FakeCamera>> cameras) {
  std::lock_guard lock(state().mutex);
  state().fakes = std::move(cameras);
}

void forget_camera() {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  camera_queue().post([&] {
    Camera* camera = nullptr;
    {
      std::lock_guard lock(state().mutex);
      camera = std::exchange(state().camera, nullptr);
      state().chosen.reset();
    }
    if (camera) {
      drop_pipeline(camera->pipeline);
      delete camera;
    }
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

}  // namespace kimur::capture::testing

extern "C" {

void kimur_camera_devices(kimur_json_callback on_list) {
  if (!on_list) return;
  std::string text = "[]";
  {
    Devices devices;
    discover(devices);
    const Device* chosen = selected(devices);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices.list)
      list.push_back({{"id", d.id}, {"name", d.name}, {"selected", chosen && d.id == chosen->id}});
    try {
      text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
      text = "[]";
    }
  }
  on_list(text.c_str());
}

void kimur_camera_select(const char* unique_id, kimur_state_callback on_switched) {
  std::optional<std::string> id;
  if (unique_id) {
    id = unique_id;
    std::lock_guard lock(state().mutex);
    state().chosen = id;
  }
  camera_queue().post([id = std::move(id), on_switched] {
    const int32_t switched = id ? select_on_queue(*id) : 0;
    if (on_switched) on_switched(switched);
  });
}

void kimur_camera_start(kimur_frame_callback on_frame, kimur_state_callback on_state) {
  camera_queue().post([on_frame, on_state] { start_on_queue(on_frame, on_state); });
}

void kimur_camera_stop(void) {
  camera_queue().post([] { stop_on_queue(); });
}

}  // extern "C"
