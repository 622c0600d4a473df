// Extended import: the skins section, on small documents of each exporter's dialect.
#include <gtest/gtest.h>

#include "TestSupport.h"
