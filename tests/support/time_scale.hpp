// The one scale factor of every test timing (QM_TEST_TIME_SCALE), shared with the client library's tests.
#pragma once

#include "../../kelvo/tests/test_util.hpp"

namespace test_support {
using kelvo_test::scaled;
using kelvo_test::time_scale;
}  // namespace test_support
