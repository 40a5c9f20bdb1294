# Precompiled headers: the standard, fmt and asio headers most sources include, parsed once per library
# instead of once per source. The core and the shell logic have one each (the shell compiles with -pthread),
# the test programs reuse the helper library's (gtest added), the desktop targets have their own (GTK and
# WebKit added). On by default in the sanitizer builds without the unity build, which do not optimise:
# parsing is most of their compile time. With optimisation it is a smaller share, and g++ 12 then reports
# false -Warray-bounds on inlined std::string copies in some sources when these headers come first. The
# unity build parses the headers once per batch already: a batch compiles no faster with them precompiled,
# and each set costs a compile of its own that the targets after it wait for.
set(_pch_default OFF)
if(NOT TESSORA_SANITIZE STREQUAL "" AND NOT TESSORA_UNITY)
  set(_pch_default ON)
endif()
option(TESSORA_PCH "Compile with precompiled headers" ${_pch_default})

set(TESSORA_PCH_COMMON
    <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
    <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span>
    <sstream> <string> <string_view> <system_error> <thread> <utility> <vector>
    <fmt/format.h> <asio/any_io_executor.hpp> <asio/post.hpp> <asio/thread_pool.hpp>)
set(TESSORA_PCH_TESTS ${TESSORA_PCH_COMMON} <gtest/gtest.h>)
set(TESSORA_PCH_DESKTOP <gtk/gtk.h> <webkit2/webkit2.h>)

# tessora_pch(<target> CORE|TESTS|DESKTOP|DESKTOP_TESTS) gives <target> its own set;
# tessora_pch_reuse(<target> <from>) makes <target> use <from>'s (same compile flags).
function(tessora_pch target kind)
  if(NOT TESSORA_PCH)
    return()
  endif()
  if(kind STREQUAL "CORE")
    set(headers ${TESSORA_PCH_COMMON})
  elseif(kind STREQUAL "TESTS")
    set(headers ${TESSORA_PCH_TESTS})
  elseif(kind STREQUAL "DESKTOP")
    set(headers ${TESSORA_PCH_COMMON} ${TESSORA_PCH_DESKTOP})
  elseif(kind STREQUAL "DESKTOP_TESTS")
    set(headers ${TESSORA_PCH_TESTS} ${TESSORA_PCH_DESKTOP})
  else()
    message(FATAL_ERROR "tessora_pch: unknown set ${kind}")
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
function(tessora_pch_reuse target from)
  if(TESSORA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
