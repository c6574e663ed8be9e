/*
 * Runs the length rules and the head writing once, in the constructor, so that each answer only
 * points back at the stored result.
 */
#include "http/preset_answer.hpp"

#include <stdexcept>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/framing.hpp"

namespace drovik_tramet_ui::http {

namespace bhttp = boost::beast::http;

PresetAnswer::PresetAnswer(const Response& prototype, std::string_view body)
    : prototype_(prototype), body_(body) {
  if (prototype_.find(bhttp::field::connection) != prototype_.end()) {
    throw std::invalid_argument("a preset answer may not carry a connection field");
  }
  prototype_.body().refer(body_);
  // The rules run on a copy, so `prototype_` keeps the fields and body it was given while `head_`
  // and `body_` hold the finished form.
  Response finished = prototype_;
  finish_response(finished, bhttp::verb::get);
  // The length rules may have taken the body away (a status that carries none).
  body_ = finished.body().empty() ? std::string_view() : body_;
  has_date_ = write_status_and_fields(head_, finished);
}

Response PresetAnswer::answer() const {
  Response res{prototype_.result(), 11};
  res.preset = this;
  if (!body_.empty()) res.body().refer(body_);
  return res;
}

}  // namespace drovik_tramet_ui::http
