# miravo_add_client_window_test(<target> SOURCES a_test.cc ... [LIBS lib ...]
#                               [XVFB <ctest name>] [LABELS l ...] [TIMEOUT s])
# A test of windows in the assembled client: the client's test main, the UI driver, the
# directory server fixture and the built skin package. Without XVFB it runs offscreen as
# ctest case <target>; with XVFB it runs on a real X server (Xvfb through xvfb-run, one at
# a time) as ctest case <ctest name>, in this folder of the build tree.
function(miravo_add_client_window_test target)
  if(NOT MIRAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "XVFB;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  set(sources ${T_SOURCES} ${PROJECT_SOURCE_DIR}/testing/client/client_test_main.cc)
  set(libs ${T_LIBS} lumobin_client testing_client platform_ui_driver testing_fake_directory_server testing_fake_spawner
           testing_fake_windows testing_temp_dir Qt6::Widgets)
  set(env "DBUS_SESSION_BUS_ADDRESS=disabled:;MIRAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIRAVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(NOT T_XVFB)
    miravo_add_test(${target} SOURCES ${sources} LIBS ${libs} TIMEOUT ${T_TIMEOUT})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${env}")
    if(T_LABELS)
      set_tests_properties(${target} PROPERTIES LABELS "${T_LABELS}")
    endif()
  else()
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 240)
    endif()
    set(labels xvfb ${T_LABELS})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock Threads::Threads)
    miravo_add_program_includes(${target})
    add_test(NAME ${T_XVFB}
      COMMAND xvfb-run -a -s "-noreset -screen 0 1280x1024x24" $<TARGET_FILE:${target}> --gtest_brief=1
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # RESOURCE_LOCK: two xvfb-run -a starting at once can pick the same display number.
    set_tests_properties(${T_XVFB} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}" RESOURCE_LOCK xvfb
      ENVIRONMENT "QT_QPA_PLATFORM=xcb;${env}")
  endif()
  add_dependencies(${target} skin_package shipped_snd_user_wav shipped_snd_business_wav)
endfunction()
