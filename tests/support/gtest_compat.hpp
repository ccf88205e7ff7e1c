// What the tests use of GoogleTest that its older releases spell otherwise. Debian 11 ships 1.10,
// which sets a flag only through GTEST_FLAG (GTEST_FLAG_SET came with 1.11).
#pragma once

#include <gtest/gtest.h>

#ifndef GTEST_FLAG_SET
#define GTEST_FLAG_SET(name, value) (void)(::testing::GTEST_FLAG(name) = value)
#endif
