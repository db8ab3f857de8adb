// Names parameterised cases after the `name` member of their parameter.
#ifndef SORVANE_TESTS_UNIT_CASE_NAME_H
#define SORVANE_TESTS_UNIT_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

struct case_name {
    template <typename T> std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

#endif
