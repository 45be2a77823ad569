# SQLCipher 4 compiled from the amalgamation that scripts/bootstrap unpacks. It is slow
# to compile, so it lives in its own static library, always optimised and without our
# warning flags (the code is not ours).

set(ACCOUNTD_SQLCIPHER_DIR "${CMAKE_SOURCE_DIR}/third_party/sqlcipher")
if(NOT EXISTS "${ACCOUNTD_SQLCIPHER_DIR}/sqlite3.c" OR NOT EXISTS "${ACCOUNTD_SQLCIPHER_DIR}/sqlite3.h")
  message(FATAL_ERROR
    "The SQLCipher amalgamation is missing from ${ACCOUNTD_SQLCIPHER_DIR}: "
    "run scripts/bootstrap to unpack it, then configure again.")
endif()

find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

add_library(accountd_sqlcipher STATIC "${ACCOUNTD_SQLCIPHER_DIR}/sqlite3.c")
add_library(accountd::sqlcipher ALIAS accountd_sqlcipher)
set_target_properties(accountd_sqlcipher PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
# The definitions that change the API or the ABI of sqlite3.h are public.
target_compile_definitions(accountd_sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
    SQLITE_TEMP_STORE=2
    SQLITE_THREADSAFE=1
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_DEFAULT_MEMSTATUS=0
    HAVE_USLEEP=1
    HAVE_STDINT_H=1
    _REENTRANT=1)
target_compile_options(accountd_sqlcipher PRIVATE -O2 -g0 -w)
if(ZORVAN_SANITIZE OR ZORVAN_SANITIZE_THREAD)
  # Library code we do not test; instrumenting it would make it the slowest file to build,
  # and ThreadSanitizer would report the pointer SQLCipher's own free reads before it
  # takes its lock.
  target_compile_options(accountd_sqlcipher PRIVATE -fno-sanitize=all)
endif()
target_include_directories(accountd_sqlcipher SYSTEM PUBLIC "${ACCOUNTD_SQLCIPHER_DIR}")
target_link_libraries(accountd_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
