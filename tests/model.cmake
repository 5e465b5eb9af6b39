# The model of the handshake (model/handshake.pml), checked exhaustively by
# SPIN: every assertion and every claim, each with the result that
# model/check.sh expects of it. It needs spin, a C compiler and python3, not
# GoogleTest; without one of them it is skipped, or fails where CI is true.
launcher_find_tool(LAUNCHER_SPIN spin spin)
launcher_find_tool(LAUNCHER_CC cc gcc)
launcher_find_tool(LAUNCHER_PYTHON3 python3 python3)
find_program(LAUNCHER_BASH bash REQUIRED)

# The model does not depend on how the launcher is built: once is enough.
if(NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_STATIC AND NOT CMAKE_CROSSCOMPILING)
  launcher_add_check(model.handshake
    TOOLS LAUNCHER_SPIN LAUNCHER_CC LAUNCHER_PYTHON3
    COMMAND ${LAUNCHER_BASH} ${PROJECT_SOURCE_DIR}/model/check.sh
            --work ${CMAKE_CURRENT_BINARY_DIR}/model)
  # check.sh runs as many searches at once as there are processors, up
  # to four.
  set_tests_properties(model.handshake PROPERTIES LABELS model
    TIMEOUT ${launcher_check_timeout} PROCESSORS 4)
endif()
