# Unity build: each target compiles its sources in batches, so the headers most of them include (the
# standard library, asio, fmt, spdlog, gtest, GTK) are parsed and instantiated once per batch instead of once
# per source. File-local names shared by many sources (each file's log target) get a per-file suffix inside
# a batch; the few sources whose other file-local names clash with a neighbour's compile on their own.
option(TESSORA_UNITY "Compile each target's sources in batches (unity build)" ON)
set(TESSORA_UNITY_BATCH 16 CACHE STRING "Sources per batch of the unity build")
if(TESSORA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TESSORA_UNITY_BATCH})
  set(CMAKE_UNITY_BUILD_UNIQUE_ID TESSORA_UNITY_ID)
  # A batch is one translation unit: g++ then takes a class of one source that holds a type of that
  # source's anonymous namespace for one seen from several, which it is not.
  add_compile_options(-Wno-subobject-linkage)
endif()

# The names every source may define for itself, renamed per source within a batch.
set(TESSORA_UNITY_FILE_LOCAL_NAMES kTarget)

# Sources whose file-local names clash with another source's in the same target: compiled on their own.
set(TESSORA_UNITY_ALONE
    src/aria2/process.cpp
    src/shell/updater/updater.cpp
    src/support/http_text.cpp
    src/upload/store/database/query_helpers.cpp
    src/upload/store/system_status_report.cpp
    src/upload/task/types_read.cpp
    src/upload/transfer/completion.cpp
    tests/shell/logging_test.cpp
    tests/shell/store_test.cpp
    tests/shell/updater_test.cpp
    tests/store/task_records_test.cpp
    tests/task/events_test.cpp)

# Targets compiled source by source (none at present).
set(TESSORA_UNITY_OFF_TARGETS)

# tessora_unity(<target>...): the per-source renames for the targets' batches.
function(tessora_unity)
  if(NOT TESSORA_UNITY)
    return()
  endif()
  set(before "#define TESSORA_UNITY_CAT2(a, b) a##_##b\n#define TESSORA_UNITY_CAT(a, b) TESSORA_UNITY_CAT2(a, b)")
  set(after "")
  foreach(name ${TESSORA_UNITY_FILE_LOCAL_NAMES})
    string(APPEND before "\n#define ${name} TESSORA_UNITY_CAT(${name}, TESSORA_UNITY_ID)")
    string(APPEND after "#undef ${name}\n")
  endforeach()
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
                                               UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
  endforeach()
endfunction()

# Applied to every target defined so far in the given folders.
function(tessora_unity_all)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(target IN_LIST TESSORA_UNITY_OFF_TARGETS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      elseif(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        tessora_unity(${target})
      endif()
    endforeach()
  endforeach()
  foreach(src ${TESSORA_UNITY_ALONE})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${src} DIRECTORY ${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
