# cmake -DGZIP=gzip -DSRC=file -DOUT=file.gz -P compress.cmake
# Compresses as Debian wants it: gzip -9n, no name or time stamp inside.
execute_process(COMMAND ${GZIP} -9n -c ${SRC} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip failed on ${SRC}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
