// The contract once more with the POSIX layer writing every copy under a
// named temporary that is renamed into place, as it does on file systems
// without anonymous files: the layer's option, set before every test.
#include <gtest/gtest.h>

#include <utility>

#include "platform/posix/layer.h"

namespace {

class NamedTemporaries : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::posix::Options options =
        platform::posix::Options::FromEnvironment();
    options.namedTemporaries = true;
    platform::posix::StartLayer(std::move(options));
  }
};

::testing::Environment* const kNamedTemporaries =
    ::testing::AddGlobalTestEnvironment(new NamedTemporaries);

}  // namespace
