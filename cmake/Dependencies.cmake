# Every outside library the program uses, grouped by the layer that may use it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
# Screen capture reads windows through Composite, the pointer through XFixes
# and images through shared memory, each with XCB so errors are values; the
# text capture sends its copy keystroke through XTest.
pkg_check_modules(NATIVE_UI REQUIRED IMPORTED_TARGET gtk+-3.0 epoxy x11 x11-xcb xcb xrandr xtst libturbojpeg
  xcb-composite xcb-xfixes xcb-shm)
# The video stage makes the call window's web view transparent over it.
pkg_check_modules(NATIVE_WEB REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0
  gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-rtp-1.0)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavcodec libavutil libavformat libswresample)
# The AAC packing of recorded tracks runs on FFmpeg's own AAC encoder and decoder.
pkg_check_modules(AAC REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(XML REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
find_library(YUV_LIBRARY yuv REQUIRED)

add_library(zelt_core_deps INTERFACE)
add_library(zelt::core_deps ALIAS zelt_core_deps)
target_link_libraries(zelt_core_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto Boost::headers Boost::url
  nlohmann_json::nlohmann_json ICU::uc ICU::i18n PkgConfig::BROTLI PkgConfig::OPUS PkgConfig::AAC)
target_compile_definitions(zelt_core_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)

add_library(zelt_native_deps INTERFACE)
add_library(zelt::native_deps ALIAS zelt_native_deps)
target_link_libraries(zelt_native_deps INTERFACE
  PkgConfig::GIO PkgConfig::SECRET PkgConfig::NATIVE_UI PkgConfig::CURL PkgConfig::XML
  OpenSSL::Crypto ${CMAKE_DL_LIBS})
# What only the native layer's own sources see (the video stage: the web view
# it lies under; camera and screen capture: GStreamer; libyuv for pictures);
# the core's headers stay clear of them.
add_library(zelt_native_private_deps INTERFACE)
add_library(zelt::native_private_deps ALIAS zelt_native_private_deps)
target_link_libraries(zelt_native_private_deps INTERFACE PkgConfig::NATIVE_WEB PkgConfig::GST ${YUV_LIBRARY})

add_library(zelt_shell_deps INTERFACE)
add_library(zelt::shell_deps ALIAS zelt_shell_deps)
target_link_libraries(zelt_shell_deps INTERFACE PkgConfig::SHELL)

add_library(zelt_media_deps INTERFACE)
add_library(zelt::media_deps ALIAS zelt_media_deps)
target_link_libraries(zelt_media_deps INTERFACE PkgConfig::GST PkgConfig::OPUS PkgConfig::AV ${YUV_LIBRARY})
