#include <gtest/gtest.h>
TEST(PanelScreenshots, Placeholder) {}
