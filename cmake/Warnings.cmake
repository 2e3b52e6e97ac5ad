# Strict warnings for the project's own targets only (never for Eigen or CHOLMOD headers,
# which are included as system headers).
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
endfunction()
