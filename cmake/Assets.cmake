# The embedded asset table: every file of pages/ and the heading font,
# brotli-compressed into a generated source of zelt_core at build time.
add_executable(zelt_asset_gen ${CMAKE_SOURCE_DIR}/tools/asset_gen.cpp)
target_link_libraries(zelt_asset_gen PRIVATE PkgConfig::BROTLI)

# PT Serif Bold and its licence come from Debian's fonts-paratype (scripts/setup.sh).
set(ZELT_FONT_FILE /usr/share/fonts/truetype/paratype/PTF75F.ttf CACHE FILEPATH "PT Serif Bold")
set(ZELT_FONT_LICENCE /usr/share/doc/fonts-paratype/copyright CACHE FILEPATH "Licence of PT Serif")
foreach(file ${ZELT_FONT_FILE} ${ZELT_FONT_LICENCE})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/setup.sh (package fonts-paratype)")
  endif()
endforeach()

set(ZELT_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(ZELT_ASSETS_DEP ${CMAKE_BINARY_DIR}/generated/embedded_assets.d)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${ZELT_ASSETS_CPP}
  COMMAND zelt_asset_gen ${ZELT_ASSETS_CPP} ${ZELT_ASSETS_DEP} ${CMAKE_SOURCE_DIR}/pages
          /fonts/PTSerif-Bold.ttf=${ZELT_FONT_FILE} /fonts/PTSerif-OFL.txt=${ZELT_FONT_LICENCE}
  DEPENDS zelt_asset_gen ${CMAKE_SOURCE_DIR}/pages ${ZELT_FONT_FILE} ${ZELT_FONT_LICENCE}
  DEPFILE ${ZELT_ASSETS_DEP}
  COMMENT "Compressing the embedded pages"
  VERBATIM)
target_sources(zelt_core PRIVATE ${ZELT_ASSETS_CPP})
