#include <gtest/gtest.h>
namespace velmora { int kernPlatzhalter(); }
TEST(Grundgeruest, BautUndLaeuft) { EXPECT_EQ(velmora::kernPlatzhalter(), 0); }
