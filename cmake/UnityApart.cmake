# In a unity build (CMAKE_UNITY_BUILD=ON) the sources of a target are compiled
# in batches, several files to one compiler run. These files are compiled on
# their own instead: names local to each of them clash with those of another
# file of the same target, or the X11 headers they include define macros
# (None, Bool, Status) that break the headers of the files after them.
set(ZELT_UNITY_APART
  native/kimur_screen.cpp
  src/zelt/call/media_plane.cpp
  src/zelt/call/remote_media.cpp
  src/zelt/call/subscriptions.cpp
  src/zelt/login/refresher.cpp
  src/zelt/meetings/join.cpp
  src/zelt/recordings/store.cpp
  tests/capture/screen_test.cpp
  tests/meetings/meetings_window_test.cpp
  tests/support/front_app.cpp
  tests/support/private_display.cpp
  tests/support/x_input.cpp
)
list(TRANSFORM ZELT_UNITY_APART PREPEND ${CMAKE_SOURCE_DIR}/)
set(zelt_unity_dirs ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/helpers)
if(TARGET bench_call_media)
  list(APPEND zelt_unity_dirs ${CMAKE_SOURCE_DIR}/bench)
endif()
set_source_files_properties(${ZELT_UNITY_APART} DIRECTORY ${zelt_unity_dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
