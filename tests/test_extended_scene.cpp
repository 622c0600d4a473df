// Extended import: the scene section, on small documents of each exporter's dialect.
#include <gtest/gtest.h>

#include "TestSupport.h"
