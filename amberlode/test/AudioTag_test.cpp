#include <gtest/gtest.h>
#include "AudioTag.h"
TEST(AudioTag, Placeholder) {}
