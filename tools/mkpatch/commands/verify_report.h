// `verify --json`: every part of each patch checked and named sound or not, with the
// reason, as one JSON object per patch.
#pragma once

#include "commands/inspect_args.h"

// Checks every patch of `a.files` and prints the answer on stdout: one object for one
// patch, an array of them for several. Unlike the plain check, which stops at the first
// fault, each member is checked on its own. The exit status is that of the plain check,
// the worst of the patches' (worseVerifyStatus).
int verifyAsJson(const InspectArgs& a);

// Of two exit statuses of verify, the one that says more is wrong: wrong usage (2), then
// damaged (1), then unchecked (3), then sound (0).
int worseVerifyStatus(int a, int b);
