// The one seed of the randomised tests: KELVARO_TEST_SEED when it is set,
// else the test's own fixed seed, or a fresh random one for a test that has
// none. It is printed, and recorded with the test's result, so that any run
// can be repeated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>

inline uint64_t testSeed(std::optional<uint64_t> fixed = std::nullopt) {
  uint64_t seed = fixed.has_value() ? *fixed : std::random_device{}();
  if (const char* text = std::getenv("KELVARO_TEST_SEED")) seed = std::strtoull(text, nullptr, 10);
  std::cout << "seed " << seed << " (KELVARO_TEST_SEED=" << seed << " repeats this run)" << std::endl;
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
  }
  return seed;
}
