# NVIDIA's own NVML files, for the tests that hold Ostrel against them: every libnvidia-ml.so.1
# and nvml.h Debian ships in non-free, as debian-nvml.list names them, fetched from the machine's
# Debian mirror and unpacked, never installed, by scripts/fetch-nvidia-nvml when the tests are
# configured (a second run only prints the versions). Where they cannot be had, the tests that
# need them still exist and fail, naming what is missing. Included from tests/CMakeLists.txt.
set(OSTREL_NVIDIA_DIR "${CMAKE_BINARY_DIR}/nvidia" CACHE PATH
  "Where scripts/fetch-nvidia-nvml unpacks NVIDIA's NVML files for the tests")
# Off, configuring downloads nothing (a build of other tests alone, as the DEP-8 tests make):
# the tests on NVIDIA's files then take whatever OSTREL_NVIDIA_DIR holds.
option(OSTREL_NVIDIA_FETCH "Fetch NVIDIA's NVML files when configuring the tests" ON)
set(nvidia_list ${CMAKE_CURRENT_LIST_DIR}/debian-nvml.list)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${nvidia_list})
if(OSTREL_NVIDIA_FETCH)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-nvidia-nvml ${OSTREL_NVIDIA_DIR}
    RESULT_VARIABLE nvidia_fetch OUTPUT_VARIABLE nvidia_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(nvidia_fetch EQUAL 0)
    message(STATUS "${nvidia_versions}")
  else()
    message(WARNING "NVIDIA's NVML files (Debian non-free, listed in ${nvidia_list}) could not be "
      "fetched, as said above; the tests that need them will fail until they are.")
  endif()
else()
  message(STATUS "NVIDIA's NVML files not fetched (OSTREL_NVIDIA_FETCH=OFF): the tests that need "
    "them take what ${OSTREL_NVIDIA_DIR} holds and fail, naming what is missing")
endif()
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "No multiarch folder known (CMAKE_LIBRARY_ARCHITECTURE) to find NVIDIA's "
    "library in; set it, e.g. -DCMAKE_LIBRARY_ARCHITECTURE=x86_64-linux-gnu")
endif()

# The list as C++ (nvidia_list.hpp), for tests/support/nvidia_files.hpp: one X(id, package,
# release) per library and per header, in the list's order.
file(STRINGS ${nvidia_list} nvidia_lines REGEX "^(library|header)[ \t]")
set(nvidia_libraries "")
set(nvidia_headers "")
set(nvidia_header_ids "")
foreach(line IN LISTS nvidia_lines)
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 id)
  list(GET fields 2 package)
  list(GET fields 3 release)
  if(kind STREQUAL "library")
    string(APPEND nvidia_libraries " \\\n  X(\"${id}\", \"${package}\", \"${release}\")")
  else()
    string(APPEND nvidia_headers " \\\n  X(\"${id}\", \"${package}\", \"${release}\")")
    list(APPEND nvidia_header_ids ${id})
  endif()
endforeach()
# write_if_changed(path content): a generated file written only when it changes, so that a
# reconfigure rebuilds nothing. Not file(CONFIGURE): Debian 11's CMake 3.18 drops the newlines of
# its CONTENT.
function(write_if_changed path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

set(nvidia_generated ${CMAKE_CURRENT_BINARY_DIR}/nvidia)
write_if_changed(${nvidia_generated}/nvidia_list.hpp
"// Listed by CMake from ${nvidia_list}.
#pragma once
#define OSTREL_NVIDIA_LIBRARIES(X)${nvidia_libraries}
#define OSTREL_NVIDIA_HEADERS(X)${nvidia_headers}
")

# What a test on NVIDIA's files links to find them (tests/support/nvidia_files.hpp).
add_library(nvidia_files INTERFACE)
target_include_directories(nvidia_files INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${nvidia_generated})
target_compile_definitions(nvidia_files INTERFACE
  OSTREL_NVIDIA_DIR="${OSTREL_NVIDIA_DIR}" OSTREL_LIBRARY_ARCH="${CMAKE_LIBRARY_ARCHITECTURE}")

# nvidia_names(header out_dir): out_dir/nvidia_names.hpp, the names NVIDIA's header declares as
# two lists, OSTREL_NVIDIA_FUNCTIONS(X) and OSTREL_NVIDIA_RETURN_CODES(X), one name per X. Only
# the names come from this reading of the text; the compiler gives each its type and value, and
# a name that is not what it seems fails to compile.
function(nvidia_names header out_dir)
  file(STRINGS ${header} lines REGEX "DECLDIR[^(]*nvml[A-Za-z0-9_]+ *\\(")
  set(functions "")
  foreach(line IN LISTS lines)
    if(line MATCHES "(nvml[A-Za-z0-9_]+) *\\(")
      list(APPEND functions ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES functions)
  file(STRINGS ${header} lines REGEX "^[ \t]*NVML_(SUCCESS|ERROR_[A-Z0-9_]+)[ \t]*=")
  set(codes "")
  foreach(line IN LISTS lines)
    if(line MATCHES "(NVML_[A-Z0-9_]+)")
      list(APPEND codes ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN functions ") \\\n  X(" functions)
  list(JOIN codes ") \\\n  X(" codes)
  write_if_changed(${out_dir}/nvidia_names.hpp
"// Listed by CMake from ${header}.
#pragma once
#define OSTREL_NVIDIA_FUNCTIONS(X) \\
  X(${functions})
#define OSTREL_NVIDIA_RETURN_CODES(X) \\
  X(${codes})
")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()

# Our declarations against NVIDIA's header, by the compiler, and our error texts against the
# real library: one program per nvml.h, its ctest entries named <id>.nvml_abi.<case>. A header
# the same as one before it in the list (unstable's and Debian 13's, while both ship CUDA 12.4's)
# would only compile the same again.
set(nvidia_header_sums "")
foreach(id IN LISTS nvidia_header_ids)
  set(include_dir ${OSTREL_NVIDIA_DIR}/header/${id}/usr/include)
  if(EXISTS ${include_dir}/nvml.h)
    file(SHA256 ${include_dir}/nvml.h sum)
    list(FIND nvidia_header_sums ${sum} same)
    if(NOT same EQUAL -1)
      list(GET nvidia_header_ids ${same} same_id)
      message(STATUS "NVIDIA's nvml.h ${id} is the same as ${same_id}: compiled once, as ${same_id}")
      list(APPEND nvidia_header_sums "${sum}")
      continue()
    endif()
    list(APPEND nvidia_header_sums "${sum}")
  else()
    list(APPEND nvidia_header_sums "missing-${id}")
  endif()
  set(target test_nvml_abi_${id})
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/test_nvml_abi.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE OSTREL_NVIDIA_HEADER_ID="${id}")
  target_link_libraries(${target} PRIVATE nvidia_files GTest::gtest_main ${CMAKE_DL_LIBS})
  if(EXISTS ${include_dir}/nvml.h)
    set(names_dir ${nvidia_generated}/${id})
    nvidia_names(${include_dir}/nvml.h ${names_dir})
    # NVIDIA's header as a system header: its own style is not ours to warn about.
    target_include_directories(${target} SYSTEM PRIVATE ${include_dir})
    target_include_directories(${target} PRIVATE ${names_dir})
    target_compile_definitions(${target} PRIVATE OSTREL_NVIDIA_HEADER=1)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${id}."
    PROPERTIES LABELS unit)
endforeach()

# The simulator against every NVIDIA library, call for call, where they can answer without a
# driver: one ctest entry per library.
add_executable(test_nvml_sim_vs_nvidia ${CMAKE_CURRENT_LIST_DIR}/test_nvml_sim_vs_nvidia.cpp)
target_include_directories(test_nvml_sim_vs_nvidia PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_nvml_sim_vs_nvidia PRIVATE NVML_SIM_PATH="$<TARGET_FILE:nvml_sim>")
target_link_libraries(test_nvml_sim_vs_nvidia PRIVATE nvidia_files GTest::gtest_main
                                                      ${CMAKE_DL_LIBS})
add_dependencies(test_nvml_sim_vs_nvidia nvml_sim)
gtest_discover_tests(test_nvml_sim_vs_nvidia
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS unit)

# Both tests above fail, naming the library and the entry, on a copy of one library whose
# nvmlDeviceGetName is no longer found by name.
add_test(NAME nvidia_broken_library_is_named
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_broken_library.sh ${OSTREL_NVIDIA_DIR}
          $<TARGET_FILE:test_nvml_loader> $<TARGET_FILE:test_nvml_sim_vs_nvidia> tesla-470)
set_tests_properties(nvidia_broken_library_is_named PROPERTIES LABELS unit)
