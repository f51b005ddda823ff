/*
 * Lists microphones and speakers, remembers the chosen one of each side, and builds the source and
 * sink bins that audio branches run on. Listings come from two process-wide device monitors, or
 * from a short-lived one when these know nothing. Each branch is a gate held weakly here: its bin
 * keeps a ghost pad that stays linked while the element behind it is exchanged, and its volume
 * element mutes it. Starting and stopping set flags under m_mutex and then run apply_locked, which
 * brings the living gates in line.
 */
#include "media/gst/audio_devices.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelt::media::gst {
namespace {

constexpr const char* kStandInId = "test";

// Pairs the listed facts with the device object itself, because the source and sink makers later
// create an element from that object.
struct Listed {
  AudioDevice info;
  Ref<GstDevice> device;
};

// Tries the server-side name, then three properties in order, then the display name, and takes the
// first that is found. Choices are stored and compared by this text, so changing the order would
// make an already chosen id stop matching.
std::string device_id(GstDevice* device) {
  // PulseAudio devices know their server-side name; other providers put an
  // equivalent into the properties.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
    gchar* name = nullptr;
    // g_object_get hands out a copy that must be freed; the name stays null when the property is
    // unset, which g_free accepts.
    g_object_get(device, "internal-name", &name, nullptr);
    std::string id = name ? name : "";
    g_free(name);
    if (!id.empty()) return id;
  }
  std::string id;
  if (GstStructure* properties = gst_device_get_properties(device)) {
    for (const char* key : {"node.name", "device.name", "alsa.card_name"}) {
      if (const gchar* value = gst_structure_get_string(properties, key)) {
        // Copied into the string here, since the value points into the structure freed below.
        id = value;
        break;
      }
    }
    gst_structure_free(properties);
  }
  if (id.empty()) {
    gchar* name = gst_device_get_display_name(device);
    id = name ? name : "";
    g_free(name);
  }
  return id;
}

// A monitor source records what a speaker plays, so it must not be offered as a microphone. A
// device without a class counts as an ordinary one.
bool is_monitor(GstDevice* device) {
  bool monitor = false;
  if (GstStructure* properties = gst_device_get_properties(device)) {
    const gchar* device_class = gst_structure_get_string(properties, "device.class");
    monitor = device_class && std::strcmp(device_class, "monitor") == 0;
    gst_structure_free(properties);
  }
  return monitor;
}

// The process's device monitors, one per class, started once by the
// engine's preparation and kept running: the sound server's device list is
// read once, and every later listing takes what the running monitor already
// knows (kept current as devices come and go) instead of connecting anew.
struct Watched {
  // Guards the two pointers only; the monitors are used outside it through references of their
  // own.
  std::mutex mutex;
  GstDeviceMonitor* sources = nullptr;
  GstDeviceMonitor* sinks = nullptr;
};

Watched& watched() {
  static Watched state;
  return state;
}

// The caller owns the returned monitor and must stop it before the last release; a failed start
// gives null with nothing left to free.
GstDeviceMonitor* started_monitor(const char* device_class) {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, device_class, nullptr);
  if (gst_device_monitor_start(monitor)) return monitor;
  gst_object_unref(monitor);
  return nullptr;
}

// A reference to the running monitor of the class; nothing before the
// preparation started it.
GstDeviceMonitor* watching(const char* device_class) {
  auto& state = watched();
  std::lock_guard lock(state.mutex);
  GstDeviceMonitor* monitor = std::strcmp(device_class, "Audio/Source") == 0 ? state.sources : state.sinks;
  // The reference is taken under the lock, so stop_watching_devices cannot release the monitor
  // between reading the pointer and using it.
  return monitor ? GST_DEVICE_MONITOR(gst_object_ref(monitor)) : nullptr;
}

// The devices a monitor knows, without the monitors of the speakers.
std::vector<Listed> devices_of(GstDeviceMonitor* monitor) {
  std::vector<Listed> out;
  GList* devices = gst_device_monitor_get_devices(monitor);
  for (GList* item = devices; item; item = item->next) {
    auto* device = GST_DEVICE(item->data);
    if (is_monitor(device)) continue;
    gchar* name = gst_device_get_display_name(device);
    out.push_back({AudioDevice{device_id(device), name ? name : ""}, Ref<GstDevice>::share(device)});
    g_free(name);
  }
  // Drops the list's own references, including those of the monitors skipped above.
  g_list_free_full(devices, gst_object_unref);
  return out;
}

// Asks the running monitor first and falls back to a temporary one when there is no watch or it
// knows no devices. The fallback connects to the sound server, so a listing can take a while.
std::vector<Listed> list(const char* device_class) {
  if (!ensure_initialized()) return {};
  if (GstDeviceMonitor* monitor = watching(device_class)) {
    auto out = devices_of(monitor);
    gst_object_unref(monitor);
    // A watch that lost its sound server knows no devices; the listing
    // then asks the server afresh.
    if (!out.empty()) return out;
  }
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, device_class, nullptr);
  const bool started = gst_device_monitor_start(monitor);
  auto out = devices_of(monitor);
  if (started) gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return out;
}

// A bin around one element with a ghost pad of the given direction.
GstElement* wrap(GstElement* element, const char* pad_name) {
  GstElement* bin = gst_bin_new(nullptr);
  gst_bin_add(GST_BIN(bin), element);
  GstPad* inner = gst_element_get_static_pad(element, pad_name);
  GstPad* ghost = gst_ghost_pad_new(pad_name, inner);
  gst_element_add_pad(bin, ghost);
  // gst_element_get_static_pad returned a reference of our own, which the ghost pad does not take
  // over.
  if (inner) gst_object_unref(inner);
  return bin;
}

// The one element inside a wrapping bin.
GstElement* inner_element(GstElement* bin) {
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    found = GST_ELEMENT(g_value_get_object(&item));
    // Unsetting the value drops the iterator's reference, so the caller gets one of its own and
    // must release it. An empty bin gives null.
    gst_object_ref(found);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Replaces the element inside a wrapping bin while its pipeline runs.
void swap_inner(GstElement* bin, GstElement* replacement, const char* pad_name) {
  if (GstElement* old = inner_element(bin)) {
    // An element has to be in the NULL state before its last reference goes, so it is shut down
    // before the bin lets go of it.
    gst_element_set_state(old, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(bin), old);
    gst_object_unref(old);
  }
  gst_bin_add(GST_BIN(bin), replacement);
  GstPad* ghost = gst_element_get_static_pad(bin, pad_name);
  GstPad* inner = gst_element_get_static_pad(replacement, pad_name);
  // Only the target changes: the ghost pad stays linked to its neighbour, so the rest of the
  // branch need not be relinked.
  gst_ghost_pad_set_target(GST_GHOST_PAD(ghost), inner);
  if (inner) gst_object_unref(inner);
  gst_object_unref(ghost);
  // Started only after the pad is connected; a source running earlier would push into an unlinked
  // pad and stop with an error.
  gst_element_sync_state_with_parent(replacement);
  // The new element joined a running pipeline: the pipeline hands out its
  // latency again, which a sink needs to play on time.
  gst_element_post_message(replacement, gst_message_new_latency(GST_OBJECT(replacement)));
}

// Travels with the pad probe: the shared gate keeps the bin alive until the swap, and replacement
// is an owned reference until it is handed to the bin.
struct SinkSwap {
  std::shared_ptr<PlayoutGate> gate;
  GstElement* replacement;
};

GstPadProbeReturn swap_sink_when_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* swap = static_cast<SinkSwap*>(data);
  // Taking the pointer out makes a repeated call do nothing and keeps free_sink_swap from
  // releasing the element a second time.
  if (GstElement* replacement = std::exchange(swap->replacement, nullptr)) {
    swap_inner(swap->gate->bin.get(), replacement, "sink");
    gst_object_unref(replacement);  // the bin holds its own reference now
  }
  // The swap is needed once, and removing the probe also lets the data flow on.
  return GST_PAD_PROBE_REMOVE;
}

// Runs when the probe goes away, whether or not it fired. A replacement still present was never
// put into the bin and is released here.
void free_sink_swap(gpointer data) {
  auto* swap = static_cast<SinkSwap*>(data);
  if (swap->replacement) gst_object_unref(swap->replacement);
  delete swap;
}

}  // namespace

void watch_devices() {
  if (!ensure_initialized() || !has_factory("pulsesrc")) return;
  auto& state = watched();
  {
    std::lock_guard lock(state.mutex);
    if (state.sources || state.sinks) return;
  }
  // Started outside the lock: the first listing waits for the sound server.
  GstDeviceMonitor* sources = started_monitor("Audio/Source");
  GstDeviceMonitor* sinks = started_monitor("Audio/Sink");
  std::lock_guard lock(state.mutex);
  // A monitor that failed to start is stored as null, and listings of that class then use a
  // temporary monitor.
  state.sources = sources;
  state.sinks = sinks;
}

void stop_watching_devices() {
  GstDeviceMonitor* sources = nullptr;
  GstDeviceMonitor* sinks = nullptr;
  {
    auto& state = watched();
    std::lock_guard lock(state.mutex);
    // The pointers leave the shared state under the lock, and the stopping happens outside it. A
    // listing already under way holds its own reference, and later ones find no watch.
    sources = std::exchange(state.sources, nullptr);
    sinks = std::exchange(state.sinks, nullptr);
  }
  for (GstDeviceMonitor* monitor : {sources, sinks}) {
    if (!monitor) continue;
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
  }
}

AudioDevices::AudioDevices(EngineOptions options) : m_options(std::move(options)) {}

bool AudioDevices::usable() {
  std::lock_guard lock(m_mutex);
  // The first answer, good or bad, is kept for the object's life: -1 means not probed, 0 no, 1
  // yes. The lock is held during the probe, so callers arriving meanwhile wait for it instead of
  // probing too.
  if (m_usable >= 0) return m_usable == 1;
  bool usable = false;
  if (!m_options.audio_source.empty() || !m_options.audio_sink.empty()) {
    usable = true;
  } else if (ensure_initialized() && has_factory("pulsesrc") && has_factory("pulsesink")) {
    // The server answers when a sink can open its connection.
    if (GstElement* probe = make("pulsesink")) {
      // Turns the floating reference into an owned one, so that the unref below really frees the
      // probe.
      gst_object_ref_sink(probe);
      usable = gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
      // Closes the connection again; an element may not be released in the READY state.
      gst_element_set_state(probe, GST_STATE_NULL);
      gst_object_unref(probe);
    }
  }
  m_usable = usable ? 1 : 0;
  return usable;
}

std::vector<AudioDevice> AudioDevices::recording_devices() {
  if (!m_options.audio_source.empty()) return {AudioDevice{kStandInId, "Тестовый микрофон"}};
  std::vector<AudioDevice> out;
  for (auto& listed : list("Audio/Source")) out.push_back(listed.info);
  return out;
}

std::vector<AudioDevice> AudioDevices::playout_devices() {
  if (!m_options.audio_sink.empty()) return {AudioDevice{kStandInId, "Тестовые динамики"}};
  std::vector<AudioDevice> out;
  for (auto& listed : list("Audio/Sink")) out.push_back(listed.info);
  return out;
}

// The device list is made by the caller before the lock, so a slow listing does not hold up the
// other methods. An unknown id leaves the earlier choice in place. Only the stored id changes
// here; existing gates follow at the next apply_locked while their side runs.
bool AudioDevices::choose(const std::vector<AudioDevice>& devices, const std::string& id, std::string& choice) {
  const bool known = std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
  if (!known) return false;
  std::lock_guard lock(m_mutex);
  choice = id;
  return true;
}

bool AudioDevices::select_recording_device(const std::string& id) {
  return choose(recording_devices(), id, m_recording_device);
}

bool AudioDevices::select_recording_device(size_t index) {
  auto devices = recording_devices();
  // The bound is checked before the index is used: with three devices, 3 is refused. One listing
  // serves both the index and the check, so a device that comes or goes in between cannot shift
  // the choice.
  return index < devices.size() && choose(devices, devices[index].id, m_recording_device);
}

bool AudioDevices::select_playout_device(const std::string& id) {
  return choose(playout_devices(), id, m_playout_device);
}

bool AudioDevices::select_playout_device(size_t index) {
  auto devices = playout_devices();
  return index < devices.size() && choose(devices, devices[index].id, m_playout_device);
}

bool AudioDevices::recording_initialized() const {
  std::lock_guard lock(m_mutex);
  return m_recording_initialized;
}

bool AudioDevices::init_recording() {
  std::lock_guard lock(m_mutex);
  // Opens no device; it only permits start_recording, which refuses without it.
  m_recording_initialized = true;
  return true;
}

bool AudioDevices::start_recording() {
  std::lock_guard lock(m_mutex);
  if (!m_recording_initialized) return false;
  m_recording = true;
  // Must follow the flag, since both the swap to a newly chosen microphone and the unmuting depend
  // on it.
  apply_locked();
  return true;
}

bool AudioDevices::stop_recording() {
  std::lock_guard lock(m_mutex);
  m_recording = false;
  // Cleared as well, so init_recording has to be called again before the next start. The branches
  // themselves keep running, muted.
  m_recording_initialized = false;
  apply_locked();
  return true;
}

bool AudioDevices::playout_initialized() const {
  std::lock_guard lock(m_mutex);
  return m_playout_initialized;
}

bool AudioDevices::init_playout() {
  std::lock_guard lock(m_mutex);
  m_playout_initialized = true;
  return true;
}

bool AudioDevices::start_playout() {
  std::lock_guard lock(m_mutex);
  if (!m_playout_initialized) return false;
  m_playout = true;
  apply_locked();
  return true;
}

bool AudioDevices::stop_playout() {
  std::lock_guard lock(m_mutex);
  m_playout = false;
  m_playout_initialized = false;
  apply_locked();
  return true;
}

GstElement* AudioDevices::make_source_element(const std::string& device) {
  GstElement* element = nullptr;
  if (!m_options.audio_source.empty()) {
    element = make_from_description(m_options.audio_source);
  } else if (!device.empty()) {
    for (auto& listed : list("Audio/Source")) {
      if (listed.info.id == device) {
        element = gst_device_create_element(listed.device.get(), nullptr);
        break;
      }
    }
  }
  if (!element && m_options.audio_source.empty()) element = make("pulsesrc");
  if (!element) {
    // Without any source the branch still runs, silent.
    element = make("audiotestsrc");
    if (element) g_object_set(element, "is-live", TRUE, "wave", 4 /* silence */, nullptr);
  }
  return element;
}

namespace {

// A sink that joins a running call must not hold the whole pipeline back
// until it has its first buffer: with "async" on, the pipeline would go back
// to paused meanwhile, and so would every branch started in that moment.
void join_without_preroll(GstElement* sink) {
  if (!sink) return;
  if (GST_IS_BIN(sink)) {
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      // A device's sink may itself be a bin, so the walk goes down to the elements that carry the
      // property.
      join_without_preroll(GST_ELEMENT(g_value_get_object(&item)));
      // Releases this sink's reference and readies the value for the next step.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  } else if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async")) {
    g_object_set(sink, "async", FALSE, nullptr);
  }
}

}  // namespace

GstElement* AudioDevices::make_sink_element(const std::string& device) {
  GstElement* element = nullptr;
  if (!m_options.audio_sink.empty()) {
    element = make_from_description(m_options.audio_sink);
  } else if (!device.empty()) {
    for (auto& listed : list("Audio/Sink")) {
      if (listed.info.id == device) {
        element = gst_device_create_element(listed.device.get(), nullptr);
        break;
      }
    }
  }
  if (!element && m_options.audio_sink.empty()) element = make("pulsesink");
  if (!element) {
    element = make("fakesink");
    // Makes the sink discard buffers at clock pace, as a real speaker would consume them, instead
    // of as fast as they arrive.
    if (element) g_object_set(element, "sync", TRUE, nullptr);
  }
  join_without_preroll(element);
  return element;
}

std::shared_ptr<MicGate> AudioDevices::make_mic(std::shared_ptr<std::atomic<bool>> enabled) {
  auto gate = std::make_shared<MicGate>();
  // Held until the gate is registered: a concurrent start_recording either finds the gate in the
  // list or has already set the flag that the mute below reads.
  std::lock_guard lock(m_mutex);
  gate->device = m_recording_device;
  GstElement* source = make_source_element(gate->device);
  gate->bin = ElementRef::share(wrap(source, "src"));
  gate->volume = ElementRef::share(make("volume"));
  gate->enabled = std::move(enabled);
  // Both must hold for sound: recording on with the track disabled gives !(true && false), so the
  // branch is muted.
  g_object_set(gate->volume.get(), "mute", !(m_recording && gate->enabled->load()), nullptr);
  // Stored as a weak pointer, so the branch alone decides how long the gate lives.
  m_mics.push_back(gate);
  return gate;
}

std::shared_ptr<PlayoutGate> AudioDevices::make_playout() {
  auto gate = std::make_shared<PlayoutGate>();
  std::lock_guard lock(m_mutex);
  gate->device = m_playout_device;
  GstElement* sink = make_sink_element(gate->device);
  gate->bin = ElementRef::share(wrap(sink, "sink"));
  gate->volume = ElementRef::share(make("volume"));
  // There is no per-track switch here, unlike the microphones: every playout branch follows the
  // one flag.
  g_object_set(gate->volume.get(), "mute", !m_playout, nullptr);
  m_playouts.push_back(gate);
  return gate;
}

void AudioDevices::update_mutes() {
  std::lock_guard lock(m_mutex);
  apply_locked();
}

// The caller must hold m_mutex, which is not recursive. Dead gates are dropped first, then each
// living one gets its device and its mute.
void AudioDevices::apply_locked() {
  std::erase_if(m_mics, [](const std::weak_ptr<MicGate>& weak) { return weak.expired(); });
  std::erase_if(m_playouts, [](const std::weak_ptr<PlayoutGate>& weak) { return weak.expired(); });
  for (auto& weak : m_mics) {
    auto gate = weak.lock();
    // The last owner may let go after the clean-up above, so lock() can still come back empty.
    if (!gate) continue;
    if (m_recording && gate->device != m_recording_device) {
      // A microphone chosen while recording was stopped replaces the source.
      gate->device = m_recording_device;
      swap_inner(gate->bin.get(), make_source_element(gate->device), "src");
    }
    g_object_set(gate->volume.get(), "mute", !(m_recording && gate->enabled->load()), nullptr);
  }
  for (auto& weak : m_playouts) {
    auto gate = weak.lock();
    if (!gate) continue;
    if (m_playout && gate->device != m_playout_device) {
      gate->device = m_playout_device;
      GstPad* ghost = gst_element_get_static_pad(gate->bin.get(), "sink");
      // The pad outside the bin that pushes into it; this is where the flow has to pause for a
      // swap.
      GstPad* feeder = ghost ? gst_pad_get_peer(ghost) : nullptr;
      GstElement* replacement = make_sink_element(gate->device);
      if (feeder && replacement) {
        // The sink is swapped when no buffer is passing, so nothing is
        // pushed into a half-replaced branch.
        gst_object_ref_sink(replacement);
        // GStreamer may call the probe at once on this thread or later on the streaming thread, so
        // the callback must not take m_mutex, which is held here. The probe data keeps the gate
        // alive until then.
        gst_pad_add_probe(feeder, GST_PAD_PROBE_TYPE_IDLE, swap_sink_when_idle, new SinkSwap{gate, replacement},
                          free_sink_swap);
      } else if (replacement) {
        // Nothing feeds the bin, so no buffer can be in flight and the swap needs no waiting.
        swap_inner(gate->bin.get(), replacement, "sink");
      }
      if (feeder) gst_object_unref(feeder);
      if (ghost) gst_object_unref(ghost);
    }
    g_object_set(gate->volume.get(), "mute", !m_playout, nullptr);
  }
}

}  // namespace zelt::media::gst
