kelmoro_add_test(tst_textfit SOURCES fit/tst_textfit.cpp)

# A desktop that enlarges its text by a higher font resolution (a 125% text
# scale sets 120 dpi): the same fonts, drawn larger in the same fixed window.
add_test(NAME tst_textfit_120dpi COMMAND tst_textfit everyTextFits
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tst_textfit)
set_tests_properties(tst_textfit_120dpi PROPERTIES
    ENVIRONMENT "${KELMORO_TEST_ENV};QT_FONT_DPI=120" TIMEOUT 600)
