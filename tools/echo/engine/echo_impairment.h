// The impairments a listener can add, for demos and tests: delay, jitter,
// loss and duplication (their record is a listener's setting), drawn from
// one seeded generator.
#pragma once

#include "decision/echo_settings.h"

#include <cstdint>
#include <random>
#include <string>

namespace echo {

bool impaired(const impairment& imp);
std::string describe(const impairment& imp);

class impairer {
  public:
    explicit impairer(uint64_t seed) : rng_(seed) {}
    bool lose(const impairment& imp);
    bool duplicate(const impairment& imp);
    // delay ± jitter, uniformly, never below zero.
    uint64_t delay_us(const impairment& imp);

  private:
    bool chance(double percent);
    std::mt19937_64 rng_;
};

} // namespace echo
