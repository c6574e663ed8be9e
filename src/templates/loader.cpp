// load_templates: walks the template directory and fills a TemplateSet.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::templates {
namespace {

namespace fs = std::filesystem;

// Collects the names (relative, "/"-separated) of every regular *.html file below `root`.
// Walks with an explicit stack; does not follow symbolic links to directories, so a link
// cycle cannot make the walk endless. Unreadable directories are skipped.
std::vector<std::string> find_template_files(const fs::path& root) {
  std::vector<std::string> names;
  // The empty path stands for `root` itself; entries are kept relative to it so that they can
  // serve as template names.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path relative = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(root / relative, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A failed step ends the listing of this directory, keeping the names found so far.
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const fs::path child = relative / entry.path().filename();
      std::error_code status_ec;
      // symlink_status does not follow links, so a link to a directory is never queued.
      // is_regular_file further down does follow them, so an .html link to a regular file is
      // collected.
      const fs::file_status link_status = entry.symlink_status(status_ec);
      if (status_ec) continue;
      if (fs::is_directory(link_status)) {
        pending.push_back(child);
        continue;
      }
      if (!entry.path().filename().string().ends_with(".html")) continue;
      if (entry.is_regular_file(status_ec) && !status_ec) names.push_back(child.generic_string());
    }
  }
  // Directory order is unspecified; sorting fixes the order of the add calls and so which failing
  // file is reported first.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string(std::strerror(errno));
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string("read error");
  return std::nullopt;
}

}  // namespace

// Stops at the first file that fails, leaving those added before it in result.templates, so
// callers need to look at result.error first. A missing directory gives an empty set and no error.
LoadResult load_templates(const fs::path& dir) {
  LoadResult result;
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) root = dir;
  if (!fs::is_directory(root, ec)) return result;
  for (const std::string& name : find_template_files(root)) {
    std::string source;
    if (std::optional<std::string> error = read_file(root / name, source)) {
      result.error = "Failed to read template '" + name + "': " + *error;
      return result;
    }
    if (std::optional<std::string> error = result.templates.add(name, std::move(source))) {
      result.error = std::move(error);
      return result;
    }
  }
  // Runs after the last add, so that it sees the complete set.
  result.error = result.templates.check();
  return result;
}

}  // namespace drovik_tramet_ui::templates
