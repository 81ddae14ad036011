#pragma once

// Everything of the in-memory columnar format in one include.

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/builder.h"
#include "columnar/memory_pool.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"
#include "columnar/compute.h"
