# Builds the interface with vite into this build folder's own output, once per state of the interface's
# sources and base URLs: the digest of every input file and of both URLs is the stamp's content, so vite runs
# again only when one of them changed (a touched but unchanged file only re-runs this check).
#
# cmake -DUI_DIR=<ui> -DOUT_DIR=<output folder> -DSTAMP=<file written when OUT_DIR is current>
#       -DAPI_BASE_URL=<url> -DWEB_BASE_URL=<url> -P ui_dist.cmake
# The two base URLs are the shell's build settings, handed to the interface as VITE_API_BASE_URL and
# VITE_WEB_BASE_URL so both sides of the program name the same service.
cmake_minimum_required(VERSION 3.25)

if(NOT UI_DIR OR NOT OUT_DIR OR NOT STAMP)
  message(FATAL_ERROR "ui_dist.cmake needs UI_DIR, OUT_DIR and STAMP")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ui_inputs.cmake)
tessora_ui_inputs(${UI_DIR} inputs)

set(manifest "api ${API_BASE_URL}\nweb ${WEB_BASE_URL}\n")
foreach(file ${inputs})
  file(SHA256 ${file} digest)
  file(RELATIVE_PATH rel ${UI_DIR} ${file})
  string(APPEND manifest "${digest}  ${rel}\n")
endforeach()
string(SHA256 wanted "${manifest}")

if(NOT EXISTS ${UI_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/install-deps")
endif()

set(current "")
if(EXISTS ${STAMP} AND EXISTS ${OUT_DIR}/index.html)
  file(READ ${STAMP} current)
  string(STRIP "${current}" current)
endif()

if(NOT current STREQUAL wanted)
  file(REMOVE ${STAMP})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env VITE_API_BASE_URL=${API_BASE_URL}
                          VITE_WEB_BASE_URL=${WEB_BASE_URL} ${UI_DIR}/node_modules/.bin/vite build --logLevel warn
                          --outDir ${OUT_DIR} --emptyOutDir
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vite build failed (${rc})")
  endif()
endif()
file(WRITE ${STAMP} "${wanted}\n")
