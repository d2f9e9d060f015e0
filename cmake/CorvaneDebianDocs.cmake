# The files Debian wants in /usr/share/doc/<package>/ of each package: the copyright file in the
# machine-readable format (from LICENSE, whose MIT text Debian names "Expat") and the changelog,
# compressed with gzip -n -9 as dpkg tools do; and each package's lintian overrides. They are installed only by component installs
# (CPack's, or `cmake --install --component runtime`); a plain `cmake --install` puts LICENSE
# under share/doc/Corvane/ instead.
set(_corvane_deb_dir ${PROJECT_BINARY_DIR}/debian)

file(READ ${CORVANE_LICENSE_FILE} _corvane_license)
if(NOT _corvane_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "${CORVANE_LICENSE_FILE} has no \"Copyright (c) ...\" line")
endif()
set(CORVANE_COPYRIGHT_HOLDER ${CMAKE_MATCH_1})
# The licence body: from "Permission" on, each line indented by one space, blank lines as " .".
string(FIND "${_corvane_license}" "Permission is hereby granted" _corvane_at)
string(SUBSTRING "${_corvane_license}" ${_corvane_at} -1 _corvane_body)
string(STRIP "${_corvane_body}" _corvane_body)
string(REGEX REPLACE "\n\n" "\n.\n" _corvane_body "${_corvane_body}")
string(REGEX REPLACE "\n" "\n " _corvane_body "${_corvane_body}")
set(CORVANE_LICENSE_BODY " ${_corvane_body}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${_corvane_deb_dir}/copyright @ONLY)

configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${_corvane_deb_dir}/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -c ${_corvane_deb_dir}/changelog
  OUTPUT_FILE ${_corvane_deb_dir}/changelog.Debian.gz RESULT_VARIABLE _corvane_status)
if(NOT _corvane_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${_corvane_deb_dir}/changelog")
endif()

set(_corvane_components runtime development)
if(CORVANE_HAVE_TOOLS)
  list(APPEND _corvane_components tools)
endif()
foreach(_corvane_component ${_corvane_components})
  string(TOUPPER ${_corvane_component} _corvane_upper)
  set(_corvane_package ${CPACK_DEBIAN_${_corvane_upper}_PACKAGE_NAME})
  install(FILES ${_corvane_deb_dir}/copyright ${_corvane_deb_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_corvane_package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_corvane_component} EXCLUDE_FROM_ALL)
  # The one lintian warning kept, with its reason: it asks the first changelog entry to close
  # the "intent to package" bug of Debian's archive, which these packages are not part of.
  file(CONFIGURE OUTPUT ${_corvane_deb_dir}/${_corvane_package}.lintian-overrides CONTENT
    "# Not uploaded to Debian's archive: there is no intent-to-package bug to close.
${_corvane_package}: initial-upload-closes-no-bugs
")
  install(FILES ${_corvane_deb_dir}/${_corvane_package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${_corvane_package}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${_corvane_component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${CORVANE_LICENSE_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

unset(_corvane_deb_dir)
unset(_corvane_license)
unset(_corvane_at)
unset(_corvane_body)
unset(_corvane_status)
unset(_corvane_component)
unset(_corvane_components)
unset(_corvane_upper)
unset(_corvane_package)
