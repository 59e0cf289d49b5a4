kelmoro_add_test(tst_window SOURCES window/tst_window.cpp)
