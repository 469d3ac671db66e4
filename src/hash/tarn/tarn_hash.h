// SPDX-License-Identifier: MIT
// Tarn's hash module: the FNV-1a lane family and the slicing CRC-32 family.
// Every function maps (pointer to bytes, 32-bit length) to a 32-bit value.
#pragma once

#include <tarn/crc32_slice.h>
#include <tarn/fnv1a_lanes.h>
