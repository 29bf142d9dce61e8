include(GoogleTest)

# Flags shared by every target of the project, and the stricter set that the
# deliverables and the code compiled into them are built with.

add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)

# The guest's ABI, 32-bit x86, for every target that runs in the guest: the
# deliverables and the code compiled into them, the platform stand-ins, the
# preloaded helpers, the bench's guest programs, the fuzz targets, and the
# tests that link the guest code or load it. A target without it (the host
# simulator, the sandbox and the tests of the host's own code) is native.
add_library(orvane_guest_abi INTERFACE)
target_compile_options(orvane_guest_abi INTERFACE -m32)
target_link_options(orvane_guest_abi INTERFACE -m32)

# Guest code: no exceptions or RTTI, and the usual hardening.
add_library(orvane_guest_code INTERFACE)
target_link_libraries(orvane_guest_code INTERFACE orvane_warnings orvane_guest_abi)
target_include_directories(orvane_guest_code INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(orvane_guest_code INTERFACE
  -fno-exceptions -fno-rtti
  -fstack-protector-strong -fstack-clash-protection
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
# The build's own folders are left out of what the compiler records (debug
# information, file names), so the deliverables' bytes do not depend on
# where the tree was built.
target_compile_options(orvane_guest_code INTERFACE
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
# Each function in a section of its own, and the linker drops what no one
# calls: a deliverable imports only the system calls it makes.
target_compile_options(orvane_guest_code INTERFACE -ffunction-sections -fdata-sections)
target_link_options(orvane_guest_code INTERFACE
  -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed -Wl,--gc-sections)

# Declares a GoogleTest executable from its sources and registers it with
# CTest under LABEL, which the README's and docs' commands select it by
# (ctest -L LABEL): a regular expression over test names would need a '|',
# which a Markdown table cannot show as typed.
# HOST builds it for the host's ABI, to test the host's own code as it runs.
# SANITIZED_SHARDS N: under the sanitizers, its cases run as N CTest tests
# (GoogleTest's shards), not one each, for a process of a test with many
# cases costs as much to start there as one of its cases to run.
function(orvane_add_gtest name)
  cmake_parse_arguments(ARG "HOST" "LABEL;SANITIZED_SHARDS" "SOURCES;LIBS;DEFINES;PROPERTIES" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "orvane_add_gtest(${name}): no LABEL")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_HOST)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvane_warnings orvane_gtest_host)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orvane_warnings orvane_guest_abi orvane_gtest_guest)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  # A test's own sources compile in half the time at -O0 and run little: the
  # code they drive (the libraries, the binaries) keeps its build's level.
  target_compile_options(${name} PRIVATE -O0)
  # Each test case is a CTest test of its own, so slow cases run side by side.
  if(NOT ARG_PROPERTIES)
    set(ARG_PROPERTIES TIMEOUT 120)
  endif()
  if(ORVANE_SANITIZE AND ARG_SANITIZED_SHARDS)
    math(EXPR last "${ARG_SANITIZED_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_shard_${shard} COMMAND ${name} --gtest_brief=1)
      # Its limit is a backstop for a hang, as long as a shard's cases may
      # take on a busy machine.
      set_tests_properties(${name}_shard_${shard} PROPERTIES ${ARG_PROPERTIES} LABELS ${ARG_LABEL} TIMEOUT 1200
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SANITIZED_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
    return()
  endif()
  gtest_discover_tests(${name} EXTRA_ARGS --gtest_brief=1 PROPERTIES ${ARG_PROPERTIES} LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 30)
endfunction()

# The build tree's run path of a target that is installed, as INSTALLED in
# COMPONENT. CMake would pad the path it links with an empty entry, which
# searches the working directory, to have room to rewrite it at install;
# instead the target is linked once with its final $ORIGIN-relative path
# RELATIVE (to build/lib, where the stand-ins are), which then needs no
# rewriting, and the install removes it, so the installed file carries none.
# Further arguments (EXCLUDE_FROM_ALL) go to the install step.
function(orvane_installed_run_path target relative installed component)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN/${relative}")
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\")"
          COMPONENT ${component} ${ARGN})
endfunction()
