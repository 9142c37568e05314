# A self-signed TLS certificate for the fake HTTPS peers, made at build time into the build
# folder (never kept in the sources). It names the address 127.0.0.1 only, so a client that
# calls "localhost" must refuse it.
#
#   include(${PROJECT_SOURCE_DIR}/tests/fakes/certs/TestCertificate.cmake)
#   clockvane_use_test_certificate(<target>)
#
# makes <target> wait for the certificate and gives it the compile definitions
# CLOCKVANE_TEST_CERT and CLOCKVANE_TEST_KEY (the PEM files' paths). The certificate is its own
# CA: a client trusts it by naming CLOCKVANE_TEST_CERT as its CA file.
#
# A second self-signed certificate, with a key of its own, names only the host
# "bs2.clockvane.invalid": a server on 127.0.0.1 that shows it fails every name check, so only a
# pinned public key can accept it. Its files are CLOCKVANE_TEST_OTHER_HOST_CERT and
# CLOCKVANE_TEST_OTHER_HOST_KEY.
include_guard(GLOBAL)

find_program(CLOCKVANE_OPENSSL_EXECUTABLE openssl REQUIRED)
set(CLOCKVANE_TEST_CERT_DIR ${CMAKE_BINARY_DIR}/test-certs CACHE INTERNAL "")

function(clockvane_use_test_certificate target)
  set(dir ${CLOCKVANE_TEST_CERT_DIR})
  if(NOT TARGET clockvane_test_certificate)
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(
      OUTPUT ${dir}/cert.pem ${dir}/key.pem
      COMMAND ${CLOCKVANE_OPENSSL_EXECUTABLE} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
              -nodes -days 3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1
              -keyout ${dir}/key.pem -out ${dir}/cert.pem
      COMMENT "Making the self-signed certificate of the fake HTTPS peers"
      VERBATIM)
    add_custom_command(
      OUTPUT ${dir}/other-host-cert.pem ${dir}/other-host-key.pem
      COMMAND ${CLOCKVANE_OPENSSL_EXECUTABLE} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
              -nodes -days 3650 -subj /CN=bs2.clockvane.invalid -addext subjectAltName=DNS:bs2.clockvane.invalid
              -keyout ${dir}/other-host-key.pem -out ${dir}/other-host-cert.pem
      COMMENT "Making the self-signed certificate that names another host"
      VERBATIM)
    add_custom_target(clockvane_test_certificate
      DEPENDS ${dir}/cert.pem ${dir}/key.pem ${dir}/other-host-cert.pem ${dir}/other-host-key.pem)
  endif()
  add_dependencies(${target} clockvane_test_certificate)
  target_compile_definitions(${target} PRIVATE
    CLOCKVANE_TEST_CERT="${dir}/cert.pem"
    CLOCKVANE_TEST_KEY="${dir}/key.pem"
    CLOCKVANE_TEST_OTHER_HOST_CERT="${dir}/other-host-cert.pem"
    CLOCKVANE_TEST_OTHER_HOST_KEY="${dir}/other-host-key.pem")
endfunction()
