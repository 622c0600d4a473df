// The invariant checker itself (tests/support/HostInvariants): on corrupted weight calls it must
// report the corruption, not read past the layer's arrays (the sanitizer build shows any read).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "HostInvariants.h"

namespace {

using Call = KEPPolySurfaceVertexSkinLayer::Call;

struct WeightsCase {
  const char* name;
  std::vector<Call> calls;
  std::vector<short> joints;  // the layer's joint indices
  size_t weights;             // the length of its weight array
  const char* expected;       // a part of the one problem reported, or null for none
};

// A mesh of 4 vertices and a skeleton of 3 joints throughout.
const WeightsCase kWeightsCases[] = {
    {"consistent", {{1, 2, 0}, {2, 1, 2}, {4, 0, 3}}, {0, 2, 1}, 3, nullptr},
    {"span one past the joint list", {{1, 2, 0}, {2, 2, 2}}, {0, 2, 1}, 4, "start at value 2 with 2 influences, past the 3 joint indices"},
    {"span far past the joint list", {{1, 1, 4096}}, {0, 1}, 2, "start at value 4096 with 1 influences, past the 2 joint indices"},
    {"span whose end wraps around", {{1, 2, SIZE_MAX}}, {0, 1}, 2, "past the 2 joint indices"},
    {"span past the weights only", {{1, 2, 1}}, {0, 1, 2}, 2, "value 1 with 2 influences, past the 3 joint indices or the 2 weights"},
    {"joint index out of range", {{3, 2, 0}}, {1, 3}, 2, "influence of joint 3"},
    {"vertex past the mesh", {{5, 1, 0}}, {1}, 1, "weights for vertex 5 of 4"},
    {"more influences than joints", {{1, 4, 0}}, {0, 1, 2, 0}, 4, "4 influences"},
};

TEST(HostInvariantsWeights, ReportsEachCorruptionWithoutReadingPastTheArrays) {
  for (const WeightsCase& c : kWeightsCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> problems =
        kepmo_test::CheckSkinWeights(c.calls, c.joints, c.weights, 4, 3, "skin");
    if (!c.expected) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    EXPECT_EQ(problems.size(), 1u) << (problems.empty() ? std::string("no problem") : problems.front());
    if (problems.size() != 1) continue;
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].rfind("skin: ", 0), 0u) << problems[0];
  }
}

}  // namespace
