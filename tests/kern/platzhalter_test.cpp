/*
 * Checks that the shared Handy::gastPort reads as 8080.
 */
#include <gtest/gtest.h>
#include "handy.hpp"
TEST(Grundgeruest, GastPortBeginntBei8080) { EXPECT_EQ(velmora::Handy::gastPort.load(), 8080); }
