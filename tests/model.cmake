# The model of the handshake (model/handshake.pml), checked exhaustively by
# SPIN: every assertion and every claim, each with the result that
# model/check.sh expects of it. It needs spin and a C compiler, not
# GoogleTest.
find_program(LAUNCHER_SPIN spin)
if(NOT LAUNCHER_SPIN)
  message(WARNING "spin not found (Debian package spin): the model check will fail")
endif()
find_program(LAUNCHER_BASH bash REQUIRED)

# The model does not depend on how the launcher is built: once is enough.
if(NOT LAUNCHER_SANITIZE AND NOT LAUNCHER_STATIC AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME model.handshake
    COMMAND ${LAUNCHER_BASH} ${PROJECT_SOURCE_DIR}/model/check.sh
            --work ${CMAKE_CURRENT_BINARY_DIR}/model)
  set_tests_properties(model.handshake PROPERTIES LABELS model TIMEOUT 300)
endif()
