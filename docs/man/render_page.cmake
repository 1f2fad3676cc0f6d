# cmake -DSCDOC=... -DGZIP=... -DSRC=page.N.scd -DOUT=page.N.gz -P render_page.cmake
# Renders one scdoc page and compresses it as Debian wants it (gzip -9n: no
# name or time stamp inside).  scdoc takes the page's date from
# SOURCE_DATE_EPOCH when it is set.
string(REGEX REPLACE "\\.gz$" "" page ${OUT})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SRC} OUTPUT_FILE ${page}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${page})
  message(FATAL_ERROR "scdoc failed on ${SRC}")
endif()
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
