# CPack pre-build script: drops the sections Debian strips from every program (.comment, .note) from the
# staged program; CPack then moves its debug information into the dbgsym package and strips it.
file(GLOB_RECURSE _programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/tessora-sync"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin/tessora-sync")
if(NOT _programs)
  message(FATAL_ERROR "strip_notes: no staged tessora-sync under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(_program IN LISTS _programs)
  execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note "${_program}"
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "strip_notes: objcopy failed on ${_program}")
  endif()
endforeach()
