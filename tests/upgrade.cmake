kelmoro_add_test(tst_upgrade SOURCES upgrade/tst_upgrade.cpp LIBS kelmoro_devsim)
