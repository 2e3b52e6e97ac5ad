# Strict warnings for the project's own targets only (never for Eigen or CHOLMOD headers,
# which are included as system headers). LATBREAK_WERROR makes them errors: scripts/test
# turns it on, so a new warning fails the suite, while a build by hand with another
# compiler, whose warnings differ, still builds.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
  if(LATBREAK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
