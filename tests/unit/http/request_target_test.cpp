#include "http/request_target.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace drovik_tramet_ui::http {
namespace {

// Routing and forwarding read a target through the same split, so they agree on every form.
TEST(RequestTarget, RoutingAndForwardingAgree) {
  struct Case {
    std::string_view target;
    std::string_view path;    // what routes are matched against
    std::string_view origin;  // what is sent to the server
  };
  const Case cases[] = {
      {"/a/b?c=d", "/a/b", "/a/b?c=d"},
      {"/a?b?c", "/a", "/a?b?c"},
      {"/v1%2Fmodels?x=%20", "/v1%2Fmodels", "/v1%2Fmodels?x=%20"},
      {"http://h/x/y?q", "/x/y", "/x/y?q"},
      {"http://h", "/", "/"},
      {"http://h?q", "/", "/?q"},
      {"https://user@h:8080/v1/models", "/v1/models", "/v1/models"},
      {"/x://y", "/x://y", "/x://y"},  // origin form even with "://" inside
      {"a/b://c", "a/b://c", "a/b://c"},  // a slash before "://": no scheme
      {"*", "*", "*"},
      {"", "", "/"},
      {"?q", "", "/?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(request_path(c.target), c.path);
    EXPECT_EQ(origin_form(c.target), c.origin);
  }
}

}  // namespace
}  // namespace drovik_tramet_ui::http
