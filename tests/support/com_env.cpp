// Every test executable runs its tests in a single-threaded apartment, the
// way a script host or a container would call the control.
#include <objbase.h>

#include <gtest/gtest.h>

namespace {

class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

}  // namespace
