// Where the sockets of the service family live. These functions only compute: they read the
// environment afresh on every call and touch nothing on disk. Paths are byte strings.
#ifndef TRAMET_UI_SOCKET_PATHS_HPP_
#define TRAMET_UI_SOCKET_PATHS_HPP_

#include <string>
#include <string_view>

namespace drovik_tramet_ui {

// Returns `path` joined with the relative `component`: the component alone when `path` is
// empty, appended directly when `path` ends in "/", otherwise after one "/".
std::string join_path(std::string_view path, std::string_view component);

// Returns the shared socket directory: DROVIK_SOCKET_DIR when it is set and valid UTF-8,
// otherwise the home directory (HOME, then the user database, then "/tmp") joined with
// "drovik/var/sockets".
std::string drovik_socket_dir();

// Returns drovik_socket_dir() / "drovik_tramet" / "ui.sock".
std::string ui_socket_path();

// Returns drovik_socket_dir() / "drovik_tramet" / "rest.sock".
std::string server_rest_socket_path();

}  // namespace drovik_tramet_ui

#endif  // TRAMET_UI_SOCKET_PATHS_HPP_
