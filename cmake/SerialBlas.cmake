# OpenBLAS's threaded build starts one thread per CPU as soon as it is loaded, before
# main: under an address-space limit that start fails or leaves the library retrying its
# buffer for ever, and only OPENBLAS_NUM_THREADS=1 in the environment prevented it.
# CHOLMOD's supernodal factorisation, the only BLAS user, runs on one thread anyway, so
# the programs load Debian's serial OpenBLAS instead, whatever the system's alternative:
# they name its libblas and liblapack themselves (loaded before CHOLMOD's dependencies,
# whose sonames they satisfy) and find them through their run path.
set(LATBREAK_SERIAL_BLAS_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial"
    CACHE PATH "Folder of the serial OpenBLAS's libblas.so.3 and liblapack.so.3")

function(use_serial_blas target)
  set(dir ${LATBREAK_SERIAL_BLAS_DIR})
  if(NOT EXISTS ${dir}/libblas.so.3 OR NOT EXISTS ${dir}/liblapack.so.3)
    message(WARNING "no serial OpenBLAS in ${dir} (Debian package libopenblas0-serial): ${target} loads the "
                    "system's BLAS, which may start threads when it loads")
    return()
  endif()
  # The program calls no BLAS itself: kept even where the linker drops unused libraries.
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${dir}/libblas.so.3
                        ${dir}/liblapack.so.3 "-Wl,--pop-state")
  set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${dir})
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH ${dir})
endfunction()
