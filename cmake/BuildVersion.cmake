# Writes OUT (a header defining LATBREAK_VERSION) from `git describe` of SOURCE_DIR, or
# FALLBACK outside a git checkout. Run on every build; the header is rewritten only when
# the text changes, so an unchanged version recompiles nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --tags --always --dirty
                OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR described STREQUAL "")
  set(version "${FALLBACK}")
else()
  set(version "${FALLBACK}-g${described}")
endif()
set(text "// Generated at build time: the version the run record names.\n#define LATBREAK_VERSION \"${version}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
