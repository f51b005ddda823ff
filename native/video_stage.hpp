// The video stage's operations for the rest of the native layer (the camera
// preview, the window helpers); the C interface is in kimur_video.h.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace kimur::video {

// Shows the tile's picture mirrored left to right from now on (the own
// camera's preview); false when the id has no tile. Any thread.
bool mirror(const std::string& id);

// Drops the picture the tile shows, leaving it black until the next frame.
// Any thread.
void flush(const std::string& id);

// The stage of the latest attach, or null before the first one. Main thread.
GtkWidget* current_stage();

}  // namespace kimur::video
