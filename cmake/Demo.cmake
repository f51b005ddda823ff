# The demo client: the same program relinked with settings that point at the
# project's own doubles on loopback (scripts/demo.sh starts them), and that
# trust the doubles' certificate authority besides the system's store.

option(ZELT_DEMO "Also build kimur-zelt-demo, the client for the doubles of scripts/demo.sh" ON)
set(ZELT_DEMO_PORT 28743 CACHE STRING
    "Loopback port of the demo's service double (below Linux's range of ports given out at random)")

if(NOT ZELT_DEMO)
  return()
endif()

set(ZELT_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)
set(ZELT_DEMO_PKI ${ZELT_DEMO_DIR}/pki)

# The doubles' certificate authority and their server certificate, made once
# per build tree. The authority may only vouch for the demo's own names on
# loopback (name constraints), and its key is deleted as soon as it has
# signed the server's certificate, so nothing else can ever be issued under it.
if(NOT EXISTS ${ZELT_DEMO_PKI}/ca.pem OR NOT EXISTS ${ZELT_DEMO_PKI}/server-key.pem)
  find_program(ZELT_OPENSSL openssl REQUIRED)
  file(REMOVE_RECURSE ${ZELT_DEMO_PKI})
  file(MAKE_DIRECTORY ${ZELT_DEMO_PKI})
  set(work ${ZELT_DEMO_PKI}/work)
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/ca.ext
"basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;DNS:localhost, permitted;DNS:zelt-stand.kimur.ru, permitted;IP:127.0.0.0/255.0.0.0
subjectKeyIdentifier = hash
")
  file(WRITE ${work}/server.ext
"basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:zelt-stand.kimur.ru, DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
")
  macro(zelt_demo_openssl)
    execute_process(COMMAND ${ZELT_OPENSSL} ${ARGN} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said)
    if(failed)
      file(REMOVE_RECURSE ${ZELT_DEMO_PKI})
      message(FATAL_ERROR "demo certificates: openssl ${ARGN}: ${said}")
    endif()
  endmacro()
  zelt_demo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${work}/ca-key.pem)
  zelt_demo_openssl(req -new -key ${work}/ca-key.pem -subj /CN=Zelt-demo-doubles -out ${work}/ca.csr)
  zelt_demo_openssl(x509 -req -in ${work}/ca.csr -signkey ${work}/ca-key.pem -days 3650
                    -extfile ${work}/ca.ext -out ${ZELT_DEMO_PKI}/ca.pem)
  zelt_demo_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${ZELT_DEMO_PKI}/server-key.pem)
  zelt_demo_openssl(req -new -key ${ZELT_DEMO_PKI}/server-key.pem -subj /CN=zelt-stand.kimur.ru -out ${work}/server.csr)
  zelt_demo_openssl(x509 -req -in ${work}/server.csr -CA ${ZELT_DEMO_PKI}/ca.pem -CAkey ${work}/ca-key.pem
                    -CAserial ${work}/ca.srl -CAcreateserial -days 3650 -extfile ${work}/server.ext -out ${ZELT_DEMO_PKI}/server-cert.pem)
  file(REMOVE_RECURSE ${work} ${ZELT_DEMO_PKI}/ca.srl)
  file(CHMOD ${ZELT_DEMO_PKI}/server-key.pem PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

set(ZELT_DEMO_SETTINGS_DIR ${CMAKE_BINARY_DIR}/generated/settings/demo)
# The demo's Exchange server is the service double itself, which answers the
# calendar requests too, so the demo's meetings come from the same place.
# The port is the built-in one unless KIMUR_ZELT_DEMO_PORT names another at
# start (scripts/demo.sh --port): the product's settings have no such
# variable.
zelt_settings_values(${ZELT_DEMO_SETTINGS_DIR} "https://zelt-stand.kimur.ru:${ZELT_DEMO_PORT}" "localhost"
                     "kimur.ru" "zelt-stand.kimur.ru=127.0.0.1" "https://zelt-stand.kimur.ru:${ZELT_DEMO_PORT}"
                     ${ZELT_DEMO_PKI}/ca.pem KIMUR_ZELT_DEMO_PORT)
add_library(zelt_settings_demo OBJECT ${CMAKE_SOURCE_DIR}/src/base/settings.cpp
            ${ZELT_DEMO_SETTINGS_DIR}/settings_values.inc)
target_include_directories(zelt_settings_demo PRIVATE ${CMAKE_SOURCE_DIR}/src ${ZELT_DEMO_SETTINGS_DIR})

add_executable(kimur-zelt-demo $<TARGET_OBJECTS:zelt_main> $<TARGET_OBJECTS:zelt_settings_demo>)
target_link_libraries(kimur-zelt-demo PRIVATE zelt_core zelt_shell zelt_media zelt_native)

# What scripts/demo.sh needs to know of this build, one "key=value" a line.
# (It keeps the demo's data between runs beside this file, in demo/home.)
file(CONFIGURE OUTPUT ${ZELT_DEMO_DIR}/demo.conf CONTENT
"port=${ZELT_DEMO_PORT}
client=${CMAKE_BINARY_DIR}/kimur-zelt-demo
cert=${ZELT_DEMO_PKI}/server-cert.pem
key=${ZELT_DEMO_PKI}/server-key.pem
" @ONLY)
