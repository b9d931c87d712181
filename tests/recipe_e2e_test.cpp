#include "web_fixture.hpp"

#include <gtest/gtest.h>
