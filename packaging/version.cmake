# Writes kelmoroversion.h. Run once at configure time and again before every
# build, so that the commit named by --version follows the checkout; the file
# is rewritten only when its text changes, so an unchanged checkout recompiles
# nothing.
#   cmake -DVERSION=1.0.0 -DSOURCE_DIR=<checkout> -DOUTPUT=<header>
#         [-DGIT_EXECUTABLE=<git>] -P version.cmake

set(describe "")
if(GIT_EXECUTABLE)
    # Only the project's own checkout counts: a source tree unpacked inside
    # some other repository must not take that repository's commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
        WORKING_DIRECTORY ${SOURCE_DIR}
        OUTPUT_VARIABLE toplevel RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
        get_filename_component(toplevel "${toplevel}" REALPATH)
        get_filename_component(source "${SOURCE_DIR}" REALPATH)
        if(toplevel STREQUAL source)
            execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE describe RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(failed)
                set(describe "")
            endif()
        endif()
    endif()
endif()

if(describe)
    set(version_string "${VERSION} (${describe})")
else()
    set(version_string "${VERSION}")
endif()

set(text "#pragma once
// Generated at build time by packaging/version.cmake.

// The release, as in project(VERSION) and the package name.
#define KELMORO_VERSION \"${VERSION}\"
// The commit built from (git describe), empty outside a git checkout.
#define KELMORO_GIT_DESCRIBE \"${describe}\"
// What --version prints after the program's name.
#define KELMORO_VERSION_STRING \"${version_string}\"
")

set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
