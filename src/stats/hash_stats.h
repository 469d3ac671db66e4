// SPDX-License-Identifier: MIT
// What a uniformly random hash gives when n keys go into m slots, and the
// tests that compare a real function's table with it.
//
// The model: each of n keys lands in one of m slots, uniformly and
// independently. Every figure is evaluated in double (long double where a
// header says so) for m up to 2^32 and n up to 2^53.
//
// One law to a header, each with its formulas, how they are evaluated and
// how good that is:
//   free_slots.h            the free and occupied slots and the collisions:
//                           their means and common variance
//   collisions.h            the collisions' test: z and the tail probability
//   pairs.h                 the colliding pairs: moments, z, and the tails in
//                           three forms (the joint law slot by slot, the
//                           tables' shapes, the gamma and chi-square laws)
//   fullest_slot.h          the expected fullest slot
//   occupancy_chi_square.h  the occupancy histogram's pooled chi-square and
//                           its law
// and what they share:
//   expectation.h           the random hash's figures for one table, from
//                           each law
//   histogram.h             occupancy histograms, their tally and the
//                           random hash's expected one
//   occupancy.h             one table's figures and tests in one call
//   verdict.h               a row's verdict from its tests, at a level shared
//                           over the rows
#pragma once

#include "collisions.h"
#include "expectation.h"
#include "free_slots.h"
#include "fullest_slot.h"
#include "histogram.h"
#include "occupancy.h"
#include "occupancy_chi_square.h"
#include "pairs.h"
#include "verdict.h"
