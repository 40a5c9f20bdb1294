# Compresses IN into OUT as Debian wants its documents: gzip -9, no name or time stamp.
#   cmake -DIN=file -DOUT=file.gz -P gzip.cmake
execute_process(COMMAND gzip -9nc ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN} failed: ${status}")
endif()
