# cmake -DNM=nm -DLIB=libfoo.so.0.1.0 -DSONAME=libfoo.so.0 -DPACKAGE=libfoo0
#       -DVERSION=0.1.0 -DOUT=symbols -P write_symbols.cmake
# Writes the Debian symbols file of a shared library from what it exports:
# every versioned symbol, with the package version that first had it.
# Every symbol of this first release is new in it; a later release keeps
# the versions listed in since.txt beside this script, if it exists, and
# gives new symbols its own version.
execute_process(COMMAND ${NM} -D --defined-only --with-symbol-versions ${LIB}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
set(since_file ${CMAKE_CURRENT_LIST_DIR}/since.txt)
set(known "")
if(EXISTS ${since_file})
  file(STRINGS ${since_file} known)
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(entries "")
foreach(line ${lines})
  if(line MATCHES "([^ @]+)@@?([^ @]+)$")
    set(symbol "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
    set(first ${VERSION})
    foreach(entry ${known})
      if(entry MATCHES "^${symbol} (.+)$")
        set(first ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(APPEND entries " ${symbol} ${first}")
  elseif(line MATCHES " A ([A-Za-z0-9_.]+)$")
    # The version node itself.
    list(APPEND entries " ${CMAKE_MATCH_1}@${CMAKE_MATCH_1} ${VERSION}")
  elseif(line MATCHES " [A-Za-z] ([^ @]+)$")
    # A symbol outside any version node.
    list(APPEND entries " ${CMAKE_MATCH_1}@Base ${VERSION}")
  endif()
endforeach()
list(REMOVE_DUPLICATES entries)
list(SORT entries)
list(JOIN entries "\n" body)
file(WRITE ${OUT}.tmp "${SONAME} ${PACKAGE} #MINVER#\n${body}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
