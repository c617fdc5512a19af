# Writes a C++ source holding the certificates of a directory of PEM files (*.crt, one root each,
# as /usr/share/ca-certificates/mozilla has them) as the built-in roots.
#   cmake -DIN_DIR=<directory> -DOUT=<source to write> -P embed_roots.cmake
if(NOT IS_DIRECTORY "${IN_DIR}")
  message(FATAL_ERROR "built-in root certificates: ${IN_DIR} not found; install the ca-certificates package "
                      "or point ORV_CA_DIR at a directory of PEM root certificates")
endif()
file(GLOB files "${IN_DIR}/*.crt")
list(SORT files)
set(certs "")
foreach(f IN LISTS files)
  file(READ "${f}" pem)
  # Certificate blocks only: comments and other PEM blocks are left out. Base64 holds no "-".
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" found "${pem}")
  list(APPEND certs ${found})
endforeach()
list(LENGTH certs count)
list(LENGTH files nfiles)
if(count EQUAL 0)
  message(FATAL_ERROR "built-in root certificates: no certificate in ${IN_DIR}")
endif()
string(JOIN "\n" body ${certs})
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN_DIR}/*.crt (${nfiles} files, ${count} certificates); do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace orv::xnet {\n"
  "extern const char kBuiltinRootsPEM[];\n"
  "extern const std::size_t kBuiltinRootsPEMSize;\n"
  "const char kBuiltinRootsPEM[] = R\"orvpem(${body}\n)orvpem\";\n"
  "const std::size_t kBuiltinRootsPEMSize = sizeof(kBuiltinRootsPEM) - 1;\n"
  "}  // namespace orv::xnet\n")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
