#pragma once
// parallel_ranges lives in core now (the TFLite runtime uses it too).
#include "core/parallel_ranges.h"
