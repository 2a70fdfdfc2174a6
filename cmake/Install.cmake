# cmake --install puts the deliverable libraries, the platform libraries they run on, their public
# headers, a pkg-config file for each library and a CMake package under the prefix:
#   <prefix>/lib/libQelSound.so ...        (RUNPATH $ORIGIN: the libraries find each other)
#   <prefix>/lib/QelAviFormatDialog        (the AVI export's dialog program, beside its library)
#   <prefix>/include/qelsound/qelsound.h ...
#   <prefix>/lib/pkgconfig/qelsound.pc ...
#   <prefix>/lib/cmake/QelSoundSystem/QelSoundSystemConfig.cmake (and its version file)
#   <prefix>/bin/qelcentre, Audiobench, kvidgrab (RUNPATH $ORIGIN/../lib)
# A host then builds with `pkg-config --cflags --libs qelsound`, or with
# find_package(QelSoundSystem) and the imported targets QelSoundSystem::QelSound and so on.
# The target qel_installed builds all that is installed.
if(NOT QEL_MODE STREQUAL "main")
  return()
endif()
include(GNUInstallDirs)

# name of the library target, pkg-config module, header folder (under the component's include/),
# component folder, one-line description
set(QEL_INSTALL_LIBS
  "QelSound|qelsound|qelsound|sound|Sound capture and playback library of the QEL system"
  "Vocodec|vocodec|vocodec|vocodec|G.726 and A-law decoder of phone-line voice data"
  "VostrelHw|vostrelhw|linehw|linehw|Phone-line adapter library"
  "Tapelink|tapelink|tapelink|tapelink|USB voice-recorder library"
  "QelAviWriteDll|qelaviwrite|qelavi|aviwrite|AVI export library of the QEL system")

# The platform libraries every deliverable runs on, the outside-library stand-ins loaded or
# linked by name, and the capture-card drivers the simulated kernel loads beside the platform
# library; installed beside the deliverables when they are built.
set(QEL_INSTALL_RUNTIME qelplatform qeloutside qelwdm Camvoice Lensgate Mp3pack Kaudcap Kvidcap)
# The programs a user runs.
set(QEL_INSTALL_PROGRAMS qelcentre Audiobench kvidgrab)

set(QEL_INSTALLED_TARGETS "")
foreach(t IN LISTS QEL_INSTALL_RUNTIME)
  if(TARGET ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND QEL_INSTALLED_TARGETS ${t})
    endif()
  endif()
endforeach()

# Relative paths keep the installed tree relocatable.
file(RELATIVE_PATH QEL_PC_TO_INCLUDE /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p/${CMAKE_INSTALL_INCLUDEDIR})
file(RELATIVE_PATH QEL_CMAKE_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/cmake/QelSoundSystem /p)

set(QEL_CMAKE_TARGETS "")
foreach(entry IN LISTS QEL_INSTALL_LIBS)
  string(REPLACE "|" ";" f "${entry}")
  list(GET f 0 target)
  list(GET f 1 module)
  list(GET f 2 headers)
  list(GET f 3 comp)
  list(GET f 4 description)
  if(NOT TARGET ${target})
    continue()
  endif()
  list(APPEND QEL_INSTALLED_TARGETS ${target})
  # audio_block.h is the libraries' own C++ view of the block header; hosts use qelsound.h.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${comp}/include/${headers}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          PATTERN audio_block.h EXCLUDE)
  set(QEL_PC_NAME ${module})
  set(QEL_PC_DESCRIPTION "${description}")
  set(QEL_PC_LIB ${target})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/install/library.pc.in
                 ${CMAKE_BINARY_DIR}/pkgconfig/${module}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${module}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  list(APPEND QEL_CMAKE_TARGETS ${target})
endforeach()
set_target_properties(${QEL_INSTALLED_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${QEL_INSTALLED_TARGETS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The AVI export library's dialog program, beside the library, where the library looks for it.
if(TARGET QelAviFormatDialog)
  set_target_properties(QelAviFormatDialog PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS QelAviFormatDialog RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(QEL_INSTALLED_PROGRAMS "")
foreach(t IN LISTS QEL_INSTALL_PROGRAMS)
  if(TARGET ${t})
    list(APPEND QEL_INSTALLED_PROGRAMS ${t})
  endif()
endforeach()
if(QEL_INSTALLED_PROGRAMS)
  file(RELATIVE_PATH QEL_BIN_TO_LIB /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${QEL_INSTALLED_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${QEL_BIN_TO_LIB}")
  install(TARGETS ${QEL_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Everything the install step copies, built by one target (scripts/demo.sh builds it, so that the
# install step can follow the demo).
add_custom_target(qel_installed)
add_dependencies(qel_installed ${QEL_INSTALLED_TARGETS} ${QEL_INSTALLED_PROGRAMS})
if(TARGET QelAviFormatDialog)
  add_dependencies(qel_installed QelAviFormatDialog)
endif()

include(CMakePackageConfigHelpers)
configure_file(${CMAKE_SOURCE_DIR}/cmake/install/QelSoundSystemConfig.cmake.in
               ${CMAKE_BINARY_DIR}/QelSoundSystemConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QelSoundSystemConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QelSoundSystemConfig.cmake
              ${CMAKE_BINARY_DIR}/QelSoundSystemConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelSoundSystem)

# A host built against an installed prefix (the sanitizer build's libraries need the host built
# with the same sanitizers).
if(TARGET QelSound AND TARGET Vocodec AND TARGET QelAviWriteDll)
  set(QEL_HOST_FLAGS "")
  if(QEL_SANITIZE)
    set(QEL_HOST_FLAGS "-fsanitize=address,undefined")
  endif()
  foreach(t IN LISTS QEL_INSTALLED_TARGETS QEL_INSTALLED_PROGRAMS)
    qel_note_test_target(${t})
  endforeach()
  add_test(NAME install_prefix_host
           COMMAND ${CMAKE_SOURCE_DIR}/tools/tests/install/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR} "${QEL_HOST_FLAGS}")
  set_tests_properties(install_prefix_host PROPERTIES TIMEOUT 300 ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
endif()
