# The program's icons and its Debian package (CPack, generator DEB).
#
# Icons: icons/tessora-sync.svg, rendered at build time into the hicolor PNG sizes (target tessora_icons,
# output <build>/shell/icons/hicolor/<N>x<N>/apps/tessora-sync.png).
#
# The package exists only in builds without test hooks (the shipped build never has them):
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
#   cmake --build build/package --target tessora-sync tessora_icons && (cd build/package && cpack -G DEB)
# It holds /usr/bin/tessora-sync, the desktop entry (the "tessora-sync" scheme handler) and the icons, and
# depends on aria2 (the download engine, found beside the program in /usr/bin), fonts-noto-cjk (the Chinese
# texts and full-width punctuation) and the shared libraries the program links.

set(TESSORA_ICON_SIZES 16 24 32 48 64 128 256 512)
set(_packaging ${CMAKE_CURRENT_LIST_DIR})
set(_icon_svg ${_packaging}/icons/tessora-sync.svg)
set(_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)

pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
# A build tool: no sanitizer, like the asset embedder.
add_executable(render_icon ${_packaging}/render_icon.cpp)
target_compile_options(render_icon PRIVATE ${TESSORA_WARNINGS} -fno-sanitize=all)
target_link_options(render_icon PRIVATE -fno-sanitize=all)
target_link_libraries(render_icon PRIVATE PkgConfig::PIXBUF)

set(_icon_pngs)
foreach(size ${TESSORA_ICON_SIZES})
  list(APPEND _icon_pngs ${_icon_dir}/${size}x${size}/apps/tessora-sync.png)
endforeach()
add_custom_command(
  OUTPUT ${_icon_pngs}
  COMMAND render_icon ${_icon_svg} ${_icon_dir} ${TESSORA_ICON_SIZES}
  DEPENDS render_icon ${_icon_svg}
  COMMENT "Rendering the icons"
  VERBATIM)

if(TESSORA_TEST_HOOKS)
  # Test builds render the icons on request only and have no package.
  add_custom_target(tessora_icons DEPENDS ${_icon_pngs})
  return()
endif()
add_custom_target(tessora_icons ALL DEPENDS ${_icon_pngs})

# The version is the application's own (the shell reports the same text).
file(STRINGS ${CMAKE_SOURCE_DIR}/src/shell/app_config/app_config.hpp _version_line
     REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TESSORA_PACKAGE_VERSION "${_version_line}")
if(NOT TESSORA_PACKAGE_VERSION)
  message(FATAL_ERROR "no kVersion in src/shell/app_config/app_config.hpp")
endif()

if(TARGET tessora-sync)
  install(TARGETS tessora-sync RUNTIME DESTINATION bin)
endif()
install(FILES ${_packaging}/tessora-sync.desktop DESTINATION share/applications)
install(FILES ${_icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
foreach(size ${TESSORA_ICON_SIZES})
  install(FILES ${_icon_dir}/${size}x${size}/apps/tessora-sync.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessora-sync)
set(CPACK_PACKAGE_VERSION ${TESSORA_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Tessora)
set(CPACK_PACKAGE_CONTACT "Tessora Sync developers <dev@tessora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessora Sync")
set(CPACK_PACKAGE_DESCRIPTION "Desktop transfer client of the Tessora asset library: uploads to and downloads from your spaces.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "aria2, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
