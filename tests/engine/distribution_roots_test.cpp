// The distribution root setting as a list of roots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/DistributionRoots.h"

namespace {

TEST(DistributionRoots, SplitTrimmedWithoutEmptyItemsOrTrailingSlashes) {
  struct Case {
    const char* setting;
    std::vector<std::string> roots;
  };
  // The fourth setting is the fullest case: the spaces and the tab go, both slashes after the
  // second root go, and the empty item behind the last semicolon is dropped. An item of only "/"
  // ends empty too.
  const std::vector<Case> cases = {
      {"http://dist.example.com", {"http://dist.example.com"}},
      {"http://a:8001/", {"http://a:8001"}},
      {"http://dead:1;http://good:8080", {"http://dead:1", "http://good:8080"}},
      {" http://a ; \thttp://b// ;", {"http://a", "http://b"}},
      {";;http://a;;", {"http://a"}},
      {"", {}},
      {" ; ;/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::SplitDistributionRoots(c.setting), c.roots) << c.setting;
}

}  // namespace
