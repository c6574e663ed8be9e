# What `cmake --install` puts below CMAKE_INSTALL_PREFIX (default /usr/local):
#   bin/drovik_tramet_ui
#   share/drovik-tramet-ui/templates/         the page's templates
#   lib/systemd/system/drovik-tramet-ui.service, its ExecStart pointing at the installed program
#   share/drovik-tramet-ui/nginx/             the nginx snippet and site
#   share/doc/drovik-tramet-ui/               the deployment notes
#   share/man/man1/drovik_tramet_ui.1, naming the paths above
# Each directory but the templates' can be moved by its cache variable; a relative one is taken
# below the prefix. The Debian package puts the unit and the nginx files where Debian keeps them.

set(TRAMET_UI_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE PATH "Where the systemd unit is installed")
set(TRAMET_UI_NGINX_SNIPPET_DIR "${TRAMET_UI_DATA_DIR}/nginx"
    CACHE PATH "Where the nginx snippet tramet-admin.conf is installed")
set(TRAMET_UI_NGINX_SITE_DIR "${TRAMET_UI_DATA_DIR}/nginx"
    CACHE PATH "Where the nginx site is installed")
set(TRAMET_UI_NGINX_SITE_NAME "tramet-admin-site.conf"
    CACHE STRING "File name of the installed nginx site")

function(tramet_ui_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Replaces `from` by `to` in `text`, and stops the configure run if `from` is not there, so that
# an edit of the deployment files cannot quietly leave a wrong path in the installed copy.
function(tramet_ui_replace var from to what)
  string(FIND "${${var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what} no longer contains '${from}'; adjust cmake/install.cmake")
  endif()
  string(REPLACE "${from}" "${to}" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(deploy "${PROJECT_SOURCE_DIR}/deploy")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${deploy}/systemd/drovik-tramet-ui.service" "${deploy}/nginx/tramet-admin-site.conf"
  "${deploy}/drovik_tramet_ui.1")
set(staged "${PROJECT_BINARY_DIR}/install")

if(TARGET drovik_tramet_ui)
  if(NOT TRAMET_UI_FOR_INSTALL)
    install(CODE "message(WARNING \"This build reads its templates from ${TRAMET_UI_TEMPLATE_DIR}; configure with -DTRAMET_UI_FOR_INSTALL=ON for a program that reads the installed copy\")")
  else()
    # The template path is compiled in, so the prefix cannot change after configuring.
    install(CODE "
      if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
        message(FATAL_ERROR \"This build reads its templates from ${TRAMET_UI_TEMPLATE_DIR}: configure it again with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} instead of changing the prefix at install time\")
      endif()")
  endif()
  install(TARGETS drovik_tramet_ui RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(DIRECTORY "${PROJECT_SOURCE_DIR}/templates/"
  DESTINATION "${TRAMET_UI_DATA_DIR}/templates"
  FILES_MATCHING PATTERN "*.html")

file(READ "${deploy}/systemd/drovik-tramet-ui.service" unit)
tramet_ui_replace(unit "ExecStart=/usr/local/bin/drovik_tramet_ui"
  "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/drovik_tramet_ui" "deploy/systemd/drovik-tramet-ui.service")
tramet_ui_replace(unit "Documentation=file:///opt/drovik_tramet_ui/deploy/README.md"
  "Documentation=man:drovik_tramet_ui(1) file://${CMAKE_INSTALL_FULL_DOCDIR}/" "deploy/systemd/drovik-tramet-ui.service")
file(WRITE "${staged}/drovik-tramet-ui.service" "${unit}")
install(FILES "${staged}/drovik-tramet-ui.service" DESTINATION "${TRAMET_UI_SYSTEMD_UNIT_DIR}")

tramet_ui_full_path(snippet_dir "${TRAMET_UI_NGINX_SNIPPET_DIR}")
file(READ "${deploy}/nginx/tramet-admin-site.conf" site)
tramet_ui_replace(site "include /etc/nginx/snippets/tramet-admin.conf;"
  "include ${snippet_dir}/tramet-admin.conf;" "deploy/nginx/tramet-admin-site.conf")
file(WRITE "${staged}/${TRAMET_UI_NGINX_SITE_NAME}" "${site}")
install(FILES "${deploy}/nginx/tramet-admin.conf" DESTINATION "${TRAMET_UI_NGINX_SNIPPET_DIR}")
install(FILES "${staged}/${TRAMET_UI_NGINX_SITE_NAME}" DESTINATION "${TRAMET_UI_NGINX_SITE_DIR}")

install(FILES "${deploy}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The manual page names the files where this build installs them (the unit's directory differs
# between Debian 12 and 13, say).
tramet_ui_full_path(unit_dir "${TRAMET_UI_SYSTEMD_UNIT_DIR}")
tramet_ui_full_path(site_dir "${TRAMET_UI_NGINX_SITE_DIR}")
file(READ "${deploy}/drovik_tramet_ui.1" man)
tramet_ui_replace(man ".I /usr/share/drovik-tramet-ui/templates/"
  ".I ${TRAMET_UI_TEMPLATE_DIR}/" "deploy/drovik_tramet_ui.1")
tramet_ui_replace(man ".I /usr/lib/systemd/system/drovik-tramet-ui.service"
  ".I ${unit_dir}/drovik-tramet-ui.service" "deploy/drovik_tramet_ui.1")
tramet_ui_replace(man ".I /etc/nginx/snippets/tramet-admin.conf"
  ".I ${snippet_dir}/tramet-admin.conf" "deploy/drovik_tramet_ui.1")
tramet_ui_replace(man ".I /etc/nginx/sites-available/tramet-admin"
  ".I ${site_dir}/${TRAMET_UI_NGINX_SITE_NAME}" "deploy/drovik_tramet_ui.1")
file(WRITE "${staged}/drovik_tramet_ui.1" "${man}")
install(FILES "${staged}/drovik_tramet_ui.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
