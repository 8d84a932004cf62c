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

set(TOLVEX_SIGN_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/sign-windows.sh)
set(TOLVEX_SIGNING_DEPENDS ${signing_depends})

# tolvex_windows_installer(<target> PROGRAM <Tolvex.exe> PROGRAM_TARGET <target> OUTPUT <setup.exe>
#                          [VERSION <major.minor>] [COMPRESSOR <nsis compressor>])
# Signs the program, packs it into an NSIS installer of that version and signs the installer.
# The release installer is LZMA-packed; tests may take zlib, four times faster to pack.
function(tolvex_windows_installer target)
  cmake_parse_arguments(I "" "PROGRAM;PROGRAM_TARGET;OUTPUT;VERSION;COMPRESSOR" "" ${ARGN})
  if(NOT I_VERSION)
    set(I_VERSION ${TOLVEX_VERSION})
  endif()
  if(NOT I_COMPRESSOR)
    set(I_COMPRESSOR "/SOLID lzma")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.work)
  file(MAKE_DIRECTORY ${work})
  tolvex_windows_version(${I_VERSION} TOLVEX)
  set(TOLVEX_INSTALLER_PROGRAM ${work}/Tolvex.exe)
  set(TOLVEX_INSTALLER_UNSIGNED ${work}/TolvexSetup-unsigned.exe)
  set(TOLVEX_INSTALLER_COMPRESSOR ${I_COMPRESSOR})
  # The window's WebView2 loader goes beside the program when the build has it.
  set(TOLVEX_INSTALLER_LOADER "")
  if(TOLVEX_WEBVIEW2_SDK)
    set(TOLVEX_INSTALLER_LOADER "File \"${TOLVEX_WEBVIEW2_SDK}/x64/WebView2Loader.dll\"")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/installer.nsi.in ${work}/installer.nsi @ONLY)
  add_custom_command(
    OUTPUT ${I_OUTPUT} ${TOLVEX_INSTALLER_PROGRAM}
    COMMAND ${TOLVEX_SIGN_SCRIPT} ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY} ${I_PROGRAM} ${TOLVEX_INSTALLER_PROGRAM}
    COMMAND ${TOLVEX_MAKENSIS} -V1 ${work}/installer.nsi
    COMMAND ${TOLVEX_SIGN_SCRIPT} ${TOLVEX_INSTALLER_CERT} ${TOLVEX_INSTALLER_KEY} ${TOLVEX_INSTALLER_UNSIGNED} ${I_OUTPUT}
    DEPENDS ${I_PROGRAM_TARGET} ${I_PROGRAM} ${work}/installer.nsi ${TOLVEX_SIGN_SCRIPT} ${TOLVEX_SIGNING_DEPENDS}
    COMMENT "Packing and signing the Windows installer ${I_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${I_OUTPUT})
  set(${target}_PROGRAM ${TOLVEX_INSTALLER_PROGRAM} PARENT_SCOPE)  # the signed program inside
endfunction()

# The release installer.
set(TOLVEX_INSTALLER ${TOLVEX_WINDOWS_DIR}/TolvexSetup.exe)
tolvex_windows_installer(Tolvex_installer PROGRAM ${TOLVEX_WINDOWS_DIR}/Tolvex.exe PROGRAM_TARGET Tolvex_exe
                         OUTPUT ${TOLVEX_INSTALLER})
set(TOLVEX_INSTALLER_PROGRAM ${Tolvex_installer_PROGRAM})
