# Writes a C++ source holding the certificate blocks of a PEM bundle as the built-in roots.
#   cmake -DIN=<PEM bundle> -DOUT=<source to write> -P embed_roots.cmake
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "built-in root certificates: ${IN} not found; install the ca-certificates package "
                      "or point ORV_CA_BUNDLE at a PEM bundle")
endif()
file(READ "${IN}" pem)
# Certificate blocks only: comments and other PEM blocks are left out. Base64 holds no "-".
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "built-in root certificates: no certificate in ${IN}")
endif()
string(JOIN "\n" body ${certs})
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${name} (${count} certificates); do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace orv::xnet {\n"
  "extern const char kBuiltinRootsPEM[];\n"
  "extern const std::size_t kBuiltinRootsPEMSize;\n"
  "const char kBuiltinRootsPEM[] = R\"orvpem(${body}\n)orvpem\";\n"
  "const std::size_t kBuiltinRootsPEMSize = sizeof(kBuiltinRootsPEM) - 1;\n"
  "}  // namespace orv::xnet\n")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
