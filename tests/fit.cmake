kelmoro_add_test(tst_textfit SOURCES fit/tst_textfit.cpp)
