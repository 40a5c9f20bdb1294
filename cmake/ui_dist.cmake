# Builds ui/dist with vite, once per state of the interface's sources: the digest of every input file is kept
# beside the output, so several build folders (release, asan, tsan) share one interface build. A lock keeps
# concurrent builds of those folders from writing ui/dist at the same time.
#
# cmake -DUI_DIR=<ui> -DSTAMP=<file written when ui/dist is current> -DAPI_BASE_URL=<url> -DWEB_BASE_URL=<url>
#       -P ui_dist.cmake
# The two base URLs are the shell's build settings, handed to the interface as VITE_API_BASE_URL and
# VITE_WEB_BASE_URL so both sides of the program name the same service.
cmake_minimum_required(VERSION 3.25)

if(NOT UI_DIR OR NOT STAMP)
  message(FATAL_ERROR "ui_dist.cmake needs UI_DIR and STAMP")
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
set(record ${UI_DIR}/node_modules/.tessora-dist-inputs)
file(LOCK ${UI_DIR}/node_modules/.tessora-dist-lock GUARD PROCESS TIMEOUT 600)

set(current "")
if(EXISTS ${record} AND EXISTS ${UI_DIR}/dist/index.html)
  file(READ ${record} current)
endif()

if(NOT current STREQUAL wanted)
  file(REMOVE ${record})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env VITE_API_BASE_URL=${API_BASE_URL}
                          VITE_WEB_BASE_URL=${WEB_BASE_URL} ${UI_DIR}/node_modules/.bin/vite build --logLevel warn
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vite build failed (${rc})")
  endif()
  file(WRITE ${record} "${wanted}")
endif()

file(LOCK ${UI_DIR}/node_modules/.tessora-dist-lock RELEASE)
file(WRITE ${STAMP} "${wanted}\n")
