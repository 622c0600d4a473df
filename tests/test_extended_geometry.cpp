// Extended import: the geometry section, on small documents of each exporter's dialect.
#include <gtest/gtest.h>

#include "TestSupport.h"
