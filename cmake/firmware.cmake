# Build rules shared by every folder: warnings, driver libraries, driver images and tests.

set(FW_IMAGE_DIR ${CMAKE_BINARY_DIR}/images CACHE INTERNAL "Where the deliverables are built")
set(FW_TEST_IMAGE_DIR ${CMAKE_BINARY_DIR}/test-images CACHE INTERNAL "Where images made only for tests are built")
file(MAKE_DIRECTORY ${FW_IMAGE_DIR} ${FW_TEST_IMAGE_DIR})

set(FW_WARNINGS -Wall -Wextra -Werror)
# Host code leans on the standard containers, where GCC 12 at -O3 reports overflows in libstdc++'s
# own inlined copies that cannot happen. Driver code keeps both warnings.
set(FW_HOST_WARNINGS ${FW_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  list(APPEND FW_HOST_WARNINGS -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict)
endif()
set(FW_SANITIZERS)
if(FW_SANITIZE)
  set(FW_SANITIZERS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${FW_SANITIZERS})
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(FW_SANITIZE=1)
endif()

# Firmware code: no exceptions, no RTTI. A reset thrown by the host still unwinds through it
# (x86-64 keeps unwind tables), so drivers never see ResetSystem return.
set(FW_DRIVER_FLAGS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden -fasynchronous-unwind-tables)
if(FW_SANITIZE)
  list(APPEND FW_DRIVER_FLAGS -fno-sanitize=vptr)
endif()

# fw_library(NAME SOURCES ... [LINK ...]): a static library of driver code, linked into the images
# that need it (each image gets its own copy and its own globals) and into unit tests.
function(fw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FW_WARNINGS} ${FW_DRIVER_FLAGS})
  target_link_libraries(${name} PUBLIC uefi ${A_LINK})
endfunction()

# host_library(NAME SOURCES ... [LINK ...]): host code (platform, devices, runner support).
function(host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FW_HOST_WARNINGS})
  target_link_libraries(${name} PUBLIC uefi ${A_LINK})
endfunction()

# add_driver(NAME TYPE <DXE_DRIVER|DXE_RUNTIME_DRIVER|DXE_SMM_DRIVER|UEFI_APPLICATION>
#            FILE_GUID <guid> SOURCES ... [LINK ...] [DEPEX <guid> ...] [TEST_IMAGE])
# One deliverable: a shared object in the image folder that exports only _ModuleEntryPoint, and
# beside it NAME.inf, which tells the host's dispatcher its type, file name and dependencies.
# TEST_IMAGE puts an image made only for tests in a folder of its own, so the board never runs it.
function(add_driver name)
  cmake_parse_arguments(A "TEST_IMAGE" "TYPE;FILE_GUID" "SOURCES;LINK;DEPEX" ${ARGN})
  set(dir ${FW_IMAGE_DIR})
  if(A_TEST_IMAGE)
    set(dir ${FW_TEST_IMAGE_DIR})
  endif()
  if(NOT A_TYPE OR NOT A_FILE_GUID)
    message(FATAL_ERROR "add_driver(${name}) needs TYPE and FILE_GUID")
  endif()
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${dir})
  target_compile_options(${name} PRIVATE ${FW_WARNINGS} ${FW_DRIVER_FLAGS})
  target_link_libraries(${name} PRIVATE uefi fw_image_entry ${A_LINK})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/image.map -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  string(REPLACE ";" " " depex "${A_DEPEX}")
  file(GENERATE OUTPUT ${dir}/${name}.inf
       CONTENT "name=${name}\ntype=${A_TYPE}\nfile_guid=${A_FILE_GUID}\ndepex=${depex}\n")
  if(NOT A_TEST_IMAGE)
    set_property(GLOBAL APPEND PROPERTY FW_DRIVERS ${name})
    # The test folder shows every deliverable too, so a test can boot real drivers beside its own.
    file(CREATE_LINK ${FW_IMAGE_DIR}/${name}.so ${FW_TEST_IMAGE_DIR}/${name}.so SYMBOLIC)
    file(GENERATE OUTPUT ${FW_TEST_IMAGE_DIR}/${name}.inf
         CONTENT "name=${name}\ntype=${A_TYPE}\nfile_guid=${A_FILE_GUID}\ndepex=${depex}\n")
  endif()
endfunction()

# fw_test(NAME SOURCES ... [LINK ...]): a GoogleTest binary run by CTest. Tests that load images
# depend on every driver, so the images are built before they run.
function(fw_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${FW_HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE uefi ${A_LINK} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE FW_IMAGE_DIR="${FW_IMAGE_DIR}" FW_TEST_IMAGE_DIR="${FW_TEST_IMAGE_DIR}" FW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
