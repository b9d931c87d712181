// The registry moved beside the tables, which it lists: qeldispatch/model/registry.hpp.
#pragma once

#include "qeldispatch/model/registry.hpp"
