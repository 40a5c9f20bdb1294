# The program's icons and its Debian package (CPack, generator DEB).
#
# Icons: icons/tessora-sync.svg, rendered at build time into the hicolor PNG sizes (target tessora_icons,
# output <build>/desktop/icons/hicolor/<N>x<N>/apps/tessora-sync.png); the window and tray icon is rendered
# from the same file (cmake/interface_assets.cmake).
#
# The package exists only in builds without test hooks (the shipped build never has them), which compile
# with Debian's hardening flags (TESSORA_DEBIAN_BUILDFLAGS):
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
#   cmake --build build/package --target tessora-sync tessora_icons tessora_package_docs
#   (cd build/package && cpack -G DEB)
# It holds /usr/bin/tessora-sync (stripped; its debug symbols go into tessora-sync-dbgsym_<version>_<arch>.ddeb
# under /usr/lib/debug/.build-id), the desktop entry (the "tessora-sync" scheme handler), the AppStream
# metainfo, the icons, the man page, the changelog and the machine-readable copyright file (generated from
# ui/node_modules: every npm package the interface bundles, and the C++ header libraries compiled in). It
# depends on aria2 (the download engine, found beside the program in /usr/bin), fonts-noto-cjk (the Chinese
# texts and full-width punctuation) and the shared libraries the program links, and recommends xdg-utils
# (the opener's fallback).

set(TESSORA_ICON_SIZES 16 24 32 48 64 128 256 512)
set(_packaging ${CMAKE_CURRENT_LIST_DIR})
set(_icon_svg ${_packaging}/icons/tessora-sync.svg)
set(_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)

# render_icon (render_icon.cpp) is defined with the asset table, which embeds the window icon it renders.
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

# The documents: generated into <build>/desktop/doc at build time.
set(_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/doc)
find_program(TESSORA_NODE node REQUIRED)
file(GLOB_RECURSE _ui_package_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/node_modules/*/package.json)
set(_copyright_debs libasio-dev libfmt-dev libspdlog-dev)
add_custom_command(
  OUTPUT ${_doc_dir}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_doc_dir}
  COMMAND ${TESSORA_NODE} ${_packaging}/copyright.mjs ${_packaging}/copyright.in ${CMAKE_SOURCE_DIR}/ui
          ${_doc_dir}/copyright ${_copyright_debs}
  DEPENDS ${_packaging}/copyright.mjs ${_packaging}/copyright.in ${CMAKE_SOURCE_DIR}/ui/package.json
          ${CMAKE_SOURCE_DIR}/ui/package-lock.json
  COMMENT "Writing the copyright file"
  VERBATIM)
# Compressed as Debian wants them (gzip.cmake).
add_custom_command(
  OUTPUT ${_doc_dir}/changelog.gz ${_doc_dir}/tessora-sync.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_doc_dir}
  COMMAND ${CMAKE_COMMAND} -DIN=${_packaging}/changelog -DOUT=${_doc_dir}/changelog.gz -P ${_packaging}/gzip.cmake
  COMMAND ${CMAKE_COMMAND} -DIN=${_packaging}/tessora-sync.1 -DOUT=${_doc_dir}/tessora-sync.1.gz -P
          ${_packaging}/gzip.cmake
  DEPENDS ${_packaging}/changelog ${_packaging}/tessora-sync.1 ${_packaging}/gzip.cmake
  COMMENT "Compressing the changelog and the man page"
  VERBATIM)
add_custom_target(tessora_package_docs ALL DEPENDS ${_doc_dir}/copyright ${_doc_dir}/changelog.gz
                                                   ${_doc_dir}/tessora-sync.1.gz)

if(TARGET tessora-sync)
  install(TARGETS tessora-sync RUNTIME DESTINATION bin)
endif()
install(FILES ${_packaging}/tessora-sync.desktop DESTINATION share/applications)
install(FILES ${_packaging}/cc.tessora.sync.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_icon_svg} DESTINATION share/icons/hicolor/scalable/apps)
foreach(size ${TESSORA_ICON_SIZES})
  install(FILES ${_icon_dir}/${size}x${size}/apps/tessora-sync.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${_doc_dir}/copyright ${_doc_dir}/changelog.gz DESTINATION share/doc/tessora-sync)
install(FILES ${_doc_dir}/tessora-sync.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessora-sync)
set(CPACK_PACKAGE_VERSION ${TESSORA_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Tessora)
set(CPACK_PACKAGE_CONTACT "Tessora Sync developers <dev@tessora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop transfer client of the Tessora asset library")
# The extended description (CPack puts the summary above it and indents it), lines of at most 80 characters.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tessora Sync uploads files and folders to the spaces of a Tessora asset
library and downloads assets and whole folders from them. Large uploads go
part by part and continue after a pause, a lost connection or a restart;
downloads run through the aria2 download engine.

The program shows the library in its own window and keeps running in the
tray when the window is closed. Sign-in returns to it through
tessora-sync: links.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped by the debug-symbols step (which needs the unstripped program): its debug information goes into
# a package of its own (/usr/lib/debug/.build-id/...), after strip_notes.cmake dropped .comment and .note.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS ${_packaging}/strip_notes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "aria2, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
