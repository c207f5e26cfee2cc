# Run at install time: the example PPD, naming the toolkit's bundle under the prefix the install
# runs with (--prefix, or CPack's /usr), written to PPD_OUTPUT for the install rule that follows.
file(READ "${PPD_SOURCE}" ppd)
set(from "\"/usr/lib/nubis/NubisPrintSettings.plugin\"")
set(to "\"${CMAKE_INSTALL_PREFIX}/lib/nubis/NubisPrintSettings.plugin\"")
string(FIND "${ppd}" "${from}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PPD_SOURCE} does not name ${from}")
endif()
string(REPLACE "${from}" "${to}" ppd "${ppd}")
file(WRITE "${PPD_OUTPUT}" "${ppd}")
