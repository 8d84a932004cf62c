# The signed NSIS installer of Tolvex.exe: build/windows/TolvexSetup.exe. Both the program inside
# and the installer carry an Authenticode signature made with osslsigncode, by the certificate
# named in TOLVEX_SIGNING_CERT / TOLVEX_SIGNING_KEY, or else by a test certificate made in the
# build folder (which no Windows machine trusts: releases set the two).
include_guard(GLOBAL)
find_program(TOLVEX_MAKENSIS makensis)
find_program(TOLVEX_OSSLSIGNCODE osslsigncode)
find_program(TOLVEX_OPENSSL openssl)
if(NOT TOLVEX_MAKENSIS OR NOT TOLVEX_OSSLSIGNCODE OR NOT TOLVEX_OPENSSL)
  message(WARNING "makensis, osslsigncode or openssl not found (Debian packages nsis, osslsigncode, openssl): "
                  "the Windows installer is left out of this build.")
  return()
endif()

set(TOLVEX_SIGNING_CERT "" CACHE FILEPATH "PEM certificate (chain) that signs Tolvex.exe and its installer; empty: a test certificate")
set(TOLVEX_SIGNING_KEY "" CACHE FILEPATH "The signing certificate's private key (PEM)")

set(inst ${CMAKE_BINARY_DIR}/windows-installer)
file(MAKE_DIRECTORY ${inst})
if(TOLVEX_SIGNING_CERT AND TOLVEX_SIGNING_KEY)
  set(TOLVEX_INSTALLER_CERT ${TOLVEX_SIGNING_CERT})
  set(TOLVEX_INSTALLER_KEY ${TOLVEX_SIGNING_KEY})
  set(signing_depends ${TOLVEX_SIGNING_CERT} ${TOLVEX_SIGNING_KEY})
else()
  set(TOLVEX_INSTALLER_CERT ${inst}/test-signing.pem)
  set(TOLVEX_INSTALLER_KEY ${inst}/test-signing.key)
  add_custom_command(
    OUTPUT ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY}
    COMMAND ${TOLVEX_OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout ${TOLVEX_INSTALLER_KEY}
            -out ${TOLVEX_INSTALLER_CERT} -days 3650 -subj "/CN=Tolvex Test Publisher/O=Tolvex Test Publisher"
            -addext "extendedKeyUsage=codeSigning"
    COMMENT "Making the test code-signing certificate"
    VERBATIM)
  set(signing_depends ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY})
endif()

set(sign ${CMAKE_SOURCE_DIR}/scripts/sign-windows.sh)
set(TOLVEX_INSTALLER_PROGRAM ${inst}/Tolvex.exe)
set(TOLVEX_INSTALLER_UNSIGNED ${inst}/TolvexSetup-unsigned.exe)
set(TOLVEX_INSTALLER ${TOLVEX_WINDOWS_DIR}/TolvexSetup.exe)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/installer.nsi.in ${inst}/installer.nsi @ONLY)
add_custom_command(
  OUTPUT ${TOLVEX_INSTALLER}
  COMMAND ${sign} ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY} ${TOLVEX_WINDOWS_DIR}/Tolvex.exe ${TOLVEX_INSTALLER_PROGRAM}
  COMMAND ${TOLVEX_MAKENSIS} -V1 ${inst}/installer.nsi
  COMMAND ${sign} ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY} ${TOLVEX_INSTALLER_UNSIGNED} ${TOLVEX_INSTALLER}
  DEPENDS Tolvex_exe ${TOLVEX_WINDOWS_DIR}/Tolvex.exe ${inst}/installer.nsi ${sign} ${signing_depends}
  COMMENT "Packing and signing the Windows installer"
  VERBATIM)
add_custom_target(Tolvex_installer ALL DEPENDS ${TOLVEX_INSTALLER})
