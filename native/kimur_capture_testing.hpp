// Hooks for tests of the capture: machines that run the tests have no camera,
// so a test can put moving test pictures in the system's place; and screen
// starts can be held back to order them against stops.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kimur::capture::testing {

struct FakeCamera {
  std::string id;
  std::string name;
  std::string pattern = "black";  // a test picture of GStreamer's videotestsrc ("white", "smpte", …)
  // The formats it claims (caps text); empty: raw pictures of any size. A
  // camera whose first format is JPEG sends 1280 × 720 JPEG only.
  std::string caps;
  // A GStreamer source description used in place of the test picture (for
  // cameras that cannot be opened or joined to a capture); empty: the picture.
  std::string source;
};

// Lists these cameras instead of the system's, each giving a live test
// picture; nothing returns to the system's cameras.
void use_cameras(std::optional<std::vector<FakeCamera>> cameras);

// Stops and drops the camera kept since the first start, so that the next
// start begins afresh; waits until the capture has stopped.
void forget_camera();

// While held, screen captures that are starting wait just before they would
// begin, so a test can overtake them with stops and newer starts.
void hold_screen_starts(bool hold);

}  // namespace kimur::capture::testing
