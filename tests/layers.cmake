# Reads the includes of every layer: no layer reaches one above it.
add_test(NAME tst_layers COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/layers/tst_layers.sh ${PROJECT_SOURCE_DIR})
