# Fails when any of FILES (a list) includes a header of latbreak/ or ivtally/: the shared
# layer depends on nothing above it. Run by the test common.names_nothing_above.
set(found "")
foreach(f ${FILES})
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include.*(latbreak|ivtally)/")
  foreach(line ${lines})
    string(APPEND found "\n  ${f}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "common/ includes from above it:${found}")
endif()
