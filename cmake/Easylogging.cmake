# easylogging++ ships as one source file; it is compiled once into a static library, and every
# target that logs gets the same configuration macros, which must match across the whole program.
find_package(Threads REQUIRED)
find_path(EASYLOGGINGPP_INCLUDE_DIR easylogging++.h REQUIRED)
add_library(easylogging STATIC ${EASYLOGGINGPP_INCLUDE_DIR}/easylogging++.cc)
target_include_directories(easylogging SYSTEM PUBLIC ${EASYLOGGINGPP_INCLUDE_DIR})
target_compile_definitions(easylogging PUBLIC
    ELPP_QT_LOGGING
    ELPP_THREAD_SAFE
    # Without a configuration that names a log file, entries go to the null device only.
    ELPP_NO_DEFAULT_LOG_FILE)
target_compile_options(easylogging PRIVATE -w)
target_link_libraries(easylogging PUBLIC Qt5::Core Threads::Threads)
