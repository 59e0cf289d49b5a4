# The project pulled into another one with add_subdirectory(): see consumer/.
