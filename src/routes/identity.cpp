#include "routes/identity.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "http/preset_answer.hpp"

namespace drovik_tramet_ui::routes {
namespace {

// nlohmann's objects are ordered by key and dump() is compact, so the bodies come out sorted,
// without spaces. The documents never change, so each is written once.
const std::string& health_body() {
  static const std::string body = [] {
    nlohmann::json doc;
    doc["status"] = "ok";
    doc["service"] = kServiceName;
    doc["version"] = kVersion;
    return doc.dump();
  }();
  return body;
}

const std::string& discovery_body() {
  static const std::string body = [] {
    nlohmann::json doc;
    doc["protocol"] = "ui";
    doc["name"] = kServiceName;
    doc["title"] = "Tramet Admin Panel";
    doc["version"] = kVersion;
    doc["description"] = "Intelligent LLM request routing with admin dashboard";
    doc["socket"] = "ui";
    return doc.dump();
  }();
  return body;
}

}  // namespace

api::Response health_handler() {
  // Prepared on the first probe; every answer after that refers to it.
  static const http::PresetAnswer preset(
      api::make_response(boost::beast::http::status::ok, "application/json", {}), health_body());
  return preset.answer();
}

api::Response discovery_handler() {
  static const http::PresetAnswer preset(
      api::make_response(boost::beast::http::status::ok, "application/json", {}), discovery_body());
  return preset.answer();
}

}  // namespace drovik_tramet_ui::routes
