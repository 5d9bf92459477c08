#include "daemon/permissions/classifier/request.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::permissions::classifier {
namespace {

TEST(ClassifierRequest, Placeholder) { EXPECT_EQ(classifier_decision_tool().name, "_classifier_decision"); }

}  // namespace
}  // namespace ow::daemon::permissions::classifier
