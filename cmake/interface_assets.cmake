# The interface embedded in the shell: vite builds it into this build folder's own <build>/interface
# (cmake/ui_dist.cmake, with this folder's base URLs), then embed_assets compresses it into a generated source
# of tessora_shell. No two build folders share an interface output.
set(TESSORA_ASSET_QUALITY 11 CACHE STRING "Brotli quality (0-11) of the embedded interface")

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

include(${CMAKE_SOURCE_DIR}/cmake/ui_inputs.cmake)
tessora_ui_inputs(${CMAKE_SOURCE_DIR}/ui TESSORA_UI_INPUTS)
# Re-run the configuration when files are added to or removed from the interface.
file(GLOB_RECURSE _ui_watch CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)

set(TESSORA_INTERFACE_DIR ${CMAKE_BINARY_DIR}/interface)
set(_ui_stamp ${CMAKE_BINARY_DIR}/generated/shell/ui_dist.stamp)
add_custom_command(
  OUTPUT ${_ui_stamp}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DOUT_DIR=${TESSORA_INTERFACE_DIR} -DSTAMP=${_ui_stamp}
          -DAPI_BASE_URL=${TESSORA_API_BASE_URL} -DWEB_BASE_URL=${TESSORA_WEB_BASE_URL} -P
          ${CMAKE_SOURCE_DIR}/cmake/ui_dist.cmake
  DEPENDS ${TESSORA_UI_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/ui_dist.cmake ${CMAKE_SOURCE_DIR}/cmake/ui_inputs.cmake
  # A change of the base URLs changes this command, so the stamp is made again.
  COMMENT "Building the interface (${TESSORA_INTERFACE_DIR})"
  VERBATIM USES_TERMINAL)

# A build tool: no sanitizer, so the sanitizer folders run it at full speed.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${TESSORA_WARNINGS} -fno-sanitize=all -O2)
target_link_options(embed_assets PRIVATE -fno-sanitize=all)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# The window and tray icon: the program's one SVG icon (also the launcher's, desktop/packaging), rendered
# by render_icon. A build tool: no sanitizer, like the asset embedder.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(render_icon ${CMAKE_SOURCE_DIR}/desktop/packaging/render_icon.cpp)
target_compile_options(render_icon PRIVATE ${TESSORA_WARNINGS} -fno-sanitize=all)
target_link_options(render_icon PRIVATE -fno-sanitize=all)
target_link_libraries(render_icon PRIVATE PkgConfig::PIXBUF)
set(_window_icon_svg ${CMAKE_SOURCE_DIR}/desktop/packaging/icons/tessora-sync.svg)
set(_window_icon ${CMAKE_BINARY_DIR}/generated/shell/window_icon.rgba)
add_custom_command(
  OUTPUT ${_window_icon}
  COMMAND render_icon --rgba ${_window_icon_svg} ${_window_icon} 256
  DEPENDS render_icon ${_window_icon_svg}
  COMMENT "Rendering the window icon"
  VERBATIM)

set(_asset_table ${CMAKE_BINARY_DIR}/generated/shell/interface_assets_table.cpp)
add_custom_command(
  OUTPUT ${_asset_table}
  COMMAND embed_assets ${TESSORA_INTERFACE_DIR} ${_asset_table} ${TESSORA_ASSET_QUALITY} ${_window_icon}
  DEPENDS ${_ui_stamp} embed_assets ${_window_icon}
  COMMENT "Embedding the interface"
  VERBATIM)

# A target of its own, so the interface builds while the core compiles.
add_custom_target(interface_assets DEPENDS ${_asset_table})
add_dependencies(tessora_shell interface_assets)
target_sources(tessora_shell PRIVATE ${_asset_table})
target_link_libraries(tessora_shell PUBLIC PkgConfig::BROTLIDEC)
# The generated table: data only, compiled without the sanitizers' instrumentation cost.
set_source_files_properties(${_asset_table} PROPERTIES COMPILE_OPTIONS "-O0;-g0" SKIP_PRECOMPILE_HEADERS ON)
